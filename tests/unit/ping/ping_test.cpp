// The health-check pinger against a real HTTP server on loopback, through the real libcurl.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "ping/ping.h"
#include "ping/ping_internal.h"
#include "support/http_recorder.h"
#include "support/loop.h"

namespace vmkiln::ping {
namespace {

using test::HttpRecorder;
using test::RecordedRequest;
using test::Reply;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The key a real endpoint address carries; no error text may show it.
constexpr const char* kSecret = "s3cr3t";

// Bytes that differ from position to position, so that a wrong cut shows.
std::string numbered(size_t n) {
  // Counts upward and cuts the overshoot: numbered(5) builds "0,1,2," and trims it to "0,1,2". The
  // growing numbers keep any two stretches of the text from matching by accident.
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + ",";
  s.resize(n);
  return s;
}

// Everything `f` writes to standard error (file descriptor 2).
std::string captureStderr(const std::function<void()>& f) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/pingerrXXXXXX";
  const base::Fd file(::mkstemp(path));
  // Without a file `f` never runs. The returned text has no line end, so a caller that expects a
  // whole line fails and shows the reason.
  if (!file) return "mkstemp failed";
  ::unlink(path);
  // A second descriptor for the real standard error. It is put back on 2 right after `f`, so
  // failures reported later show up where they should.
  const base::Fd saved(::dup(2));
  ::dup2(file.Get(), 2);
  f();
  ::dup2(saved.Get(), 2);
  std::string out;
  // Descriptor 2 was a duplicate of `file` and shared its offset, which now stands behind the last
  // byte written. Without going back to the start the read would find nothing.
  char buf[4096];
  ::lseek(file.Get(), 0, SEEK_SET);
  for (ssize_t n; (n = ::read(file.Get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A loopback port nobody listens on.
uint16_t closedPort() {
  // The socket is bound but never listens, and it closes on return, so a connection to the port is
  // refused at once.
  const base::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zeroing leaves the port at 0, which asks the kernel to pick a free one; getsockname then reads
  // back its choice.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Clears the proxy variables, sets the given ones, and restores all of them at the end.
class ProxyEnv {
 public:
  // All six names are cleared before any is set, so the given variables are the only proxy
  // settings in force. Pass only names listed in kNames: the destructor unsets no others, and
  // another name would outlive the object.
  explicit ProxyEnv(const std::map<std::string, std::string>& set) {
    for (const char* name : kNames) {
      // The value is copied into a string before unsetenv, since the pointer from getenv need not
      // stay valid after it.
      if (const char* v = std::getenv(name)) saved[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : set) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Clearing comes first, so a variable that was set here but absent before ends up absent again
  // and not left with the test's value.
  ~ProxyEnv() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [k, v] : saved) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};
  // Holds only the variables that were set at construction; one that is missing here stays unset
  // afterwards.
  std::map<std::string, std::string> saved;
};

// No test depends on the proxies of the machine it runs on.
class PingTest : public testing::Test {
 protected:
  // As a fixture member it is in place before each test body and undone after it. A ProxyEnv
  // inside a test nests: it restores this cleared state, and the fixture then restores the
  // machine's.
  ProxyEnv noProxies{{}};
};

struct Sent {
  std::string method;
  std::string target;
  std::string body;
};

// The recorder keeps its requests, so a second call on the same recorder returns the earlier ones
// again, followed by the new ones.
std::vector<Sent> sent(const HttpRecorder& rec) {
  std::vector<Sent> out;
  for (const auto& r : rec.Requests()) out.push_back({r.method, r.target, r.body});
  return out;
}

MATCHER_P3(IsSent, method, target, body, "") {
  return arg.method == method && arg.target == target && arg.body == body;
}

// A job writing the chunks `out` and returning `result`; `ran` records that it ran.
Job job(std::vector<std::string> out, base::Status result, bool* ran = nullptr) {
  // The lambda is itself a coroutine, and its captures live in the Job object, not in the
  // coroutine's frame. Whoever calls the Job must therefore keep it alive until the task has
  // finished. `ran` points into the caller and must last as long.
  return [out = std::move(out), result, ran](const Writer& w) -> base::loop::Task<base::Status> {
    if (ran != nullptr) *ran = true;
    for (const auto& chunk : out) w(chunk);
    co_return result;
  };
}

// The warnings a Call reports, in order.
struct Warnings {
  std::vector<base::Error> got;
  Warn Fn() {
    // Captures `this`, so the Warnings object has to stay in place until the call that was given
    // the function is over.
    return [this](const base::Error& e) { got.push_back(e); };
  }
};

// Runs Call to its end on a loop of its own, so the tests can stay plain functions and no loop
// state passes from one call to the next.
base::Status call(std::string purl, Warn warn, Job fn) {
  test::Loop loop;
  return loop.Run(Call(std::move(purl), std::move(warn), std::move(fn)));
}

TEST_F(PingTest, CallSendsStartThenSuccessOrFailureWithTheOutputTail) {
  const base::Error jobFailed("backup: hook failed");
  // 25000 bytes is well over the limit of 10000, and `exact` meets it to the byte, so an
  // off-by-one in the cut shows in one of the two.
  const std::string big = numbered(25000);
  const std::string exact = numbered(10000);
  struct Case {
    std::string name;
    std::string base;  // appended to the recorder's address
    std::vector<std::string> out;
    base::Status result;
    std::vector<Sent> want;
  };
  // In the long failure the chunks are 1, 9999 and 15000 bytes. The first two fill the limit
  // exactly, and the third alone exceeds it, so everything kept comes from the third: 25000 -
  // 10000 = 15000 is where the wanted tail starts.
  const std::vector<Case> cases = {
      {"silent success, one trailing slash dropped", "/key/", {}, {},
       {{"HEAD", "/key/start", ""}, {"HEAD", "/key", ""}}},
      {"two trailing slashes keep one", "/key//", {}, {},
       {{"HEAD", "/key//start", ""}, {"HEAD", "/key/", ""}}},
      {"output of a success is posted", "/key", {"hello ", "world"}, {},
       {{"HEAD", "/key/start", ""}, {"POST", "/key", "hello world"}}},
      {"exactly the limit is sent whole", "/key", {exact}, {},
       {{"HEAD", "/key/start", ""}, {"POST", "/key", exact}}},
      {"a failure posts the last 10000 of 25000 bytes to /fail", "/key",
       {big.substr(0, 1), big.substr(1, 9999), big.substr(10000)}, std::unexpected(jobFailed),
       {{"HEAD", "/key/start", ""}, {"POST", "/key/fail", big.substr(15000)}}},
      {"a silent failure is a HEAD to /fail", "/key/", {}, std::unexpected(jobFailed),
       {{"HEAD", "/key/start", ""}, {"HEAD", "/key/fail", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, so that got[0] is this case's start ping.
    HttpRecorder rec;
    Warnings warnings;
    base::Status r = call(rec.Url(c.base), warnings.Fn(), job(c.out, c.result));
    if (c.result) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      // Stops the test here if there is no error, because the lines below read it.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), jobFailed.Text());
      EXPECT_TRUE(r.error().Causes().empty());  // unchanged, not wrapped
    }
    EXPECT_TRUE(warnings.got.empty());
    auto got = sent(rec);
    // Must be an ASSERT: the loop below indexes both lists by the same counter.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].method, c.want[i].method) << i;
      EXPECT_EQ(got[i].target, c.want[i].target) << i;
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two texts of up to
      // 10000 bytes.
      EXPECT_TRUE(got[i].body == c.want[i].body) << i << ": body of " << got[i].body.size() << " bytes";
    }
    for (const RecordedRequest& req : rec.Requests()) {
      EXPECT_THAT(req.Header("User-Agent").value_or(""), testing::MatchesRegex(R"(\S+ \(\+https?://\S+\))"));
      // libcurl adds a form content type to a POST by default, so this holds only if the client
      // takes the header out.
      EXPECT_EQ(req.Header("Content-Type"), std::nullopt);
      // A POST announces its exact length, which also rules out a chunked upload; a HEAD announces
      // none.
      EXPECT_EQ(req.Header("Content-Length"),
                req.method == "POST" ? std::optional(std::to_string(req.body.size())) : std::nullopt);
    }
  }
}

// Whatever the outcome, its ping goes to its endpoint, and carries the output only when the outcome
// carries a body.
TEST_F(PingTest, EveryOutcomeGoesToItsEndpoint) {
  for (const OutcomeRow& row : kOutcomes) {
    SCOPED_TRACE("endpoint \"" + std::string(row.endpoint) + "\"");
    HttpRecorder rec;
    // The first ping offers output and the second none. An outcome that carries no body must drop
    // the text, so for it both arrive as the same HEAD.
    ASSERT_TRUE(Send(rec.Url("/key/"), row.outcome, "output"));
    ASSERT_TRUE(Send(rec.Url("/key/"), row.outcome, ""));
    // The base ends in a slash. With an empty endpoint that slash is dropped and "/key" remains;
    // otherwise it separates the endpoint, as in "/key/start".
    const std::string target = row.endpoint.empty() ? "/key" : "/key/" + std::string(row.endpoint);
    EXPECT_THAT(sent(rec), testing::ElementsAre(IsSent(row.carriesBody ? "POST" : "HEAD", target,
                                                       row.carriesBody ? "output" : ""),
                                                IsSent("HEAD", target, "")));
  }
}

// The endpoint goes at the end of the base address's path: a query (and a fragment, which is never
// sent) stays behind it, so that a failure never reaches the success endpoint.
TEST_F(PingTest, TheEndpointGoesAtTheEndOfThePathBeforeQueryAndFragment) {
  struct Case {
    std::string base;                  // appended to the recorder's address
    std::string start, success, fail;  // the targets sent
  };
  // The second row has a slash inside the query as well: only the one that ends the path is
  // dropped. In the last row the base has no path at all, and the success ping still needs "/" as
  // its target.
  const Case cases[] = {
      {"/key?rid=1", "/key/start?rid=1", "/key?rid=1", "/key/fail?rid=1"},
      {"/key/?rid=1&x=/y", "/key/start?rid=1&x=/y", "/key?rid=1&x=/y", "/key/fail?rid=1&x=/y"},
      {"/key#part", "/key/start", "/key", "/key/fail"},
      {"/key?rid=1#part", "/key/start?rid=1", "/key?rid=1", "/key/fail?rid=1"},
      {"?rid=1", "/start?rid=1", "/?rid=1", "/fail?rid=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    HttpRecorder rec;
    for (Outcome o : {Outcome::start, Outcome::success, Outcome::failure})
      EXPECT_TRUE(Send(rec.Url(c.base), o));
    EXPECT_THAT(sent(rec), testing::ElementsAre(IsSent("HEAD", c.start, ""), IsSent("HEAD", c.success, ""),
                                                IsSent("HEAD", c.fail, "")));
  }
}

TEST_F(PingTest, StatusOutside2xxIsAWrappedHttpError) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // "" for success
  };
  // `want` is the whole error text. An empty phrase from the server falls back to the standard one
  // for the code, and 599 has none, so its text ends after the number.
  const std::vector<Case> cases = {
      {"200", {}, ""},
      {"204", Reply::Answer(204), ""},
      {"phrase from the status line", Reply::Answer(404), "ping: http: 404 Not Found"},
      {"the server's own phrase", Reply::Answer(503, "Slow Down"), "ping: http: 503 Slow Down"},
      {"no phrase: the standard one", Reply::Answer(503, ""), "ping: http: 503 Service Unavailable"},
      {"no phrase, a code without one", Reply::Answer(599, ""), "ping: http: 599"},
      {"a redirect is followed", Reply::Redirect(302, "/elsewhere"), ""},
      {"a redirect without a target is final", Reply::Answer(302), "ping: http: 302 Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRecorder rec;
    // Only this path is scripted. The redirect row passes because the recorder answers
    // "/elsewhere" with its default success.
    rec.Script("/key/start", c.reply);
    base::Status r = Send(rec.Url("/key"), Outcome::start);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      // A success has no error to look into.
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    // The error has two layers: "ping: http: 404 Not Found" outside and "http: 404 Not Found" as
    // its single cause. Cutting the six characters of "ping: " from the wanted text gives the
    // inner one.
    ASSERT_EQ(r.error().Causes().size(), 1u);
    EXPECT_EQ(r.error().Causes()[0].Text(), c.want.substr(std::string("ping: ").size()));
  }
}

TEST_F(PingTest, RedirectsAreFollowedWithinTheLimit) {
  HttpRecorder rec;
  // One redirect names a bare path and the next a full address; both must work, and the request
  // has to stay a HEAD along the way.
  rec.Script("/key/start", Reply::Redirect(301, "/moved/start"));
  rec.Script("/moved/start", Reply::Redirect(307, rec.Url("/final")));
  ASSERT_TRUE(Send(rec.Url("/key"), Outcome::start));
  auto got = sent(rec);
  EXPECT_THAT(got, testing::ElementsAre(IsSent("HEAD", "/key/start", ""), IsSent("HEAD", "/moved/start", ""),
                                        IsSent("HEAD", "/final", "")));

  rec.Script("/loop", Reply::Redirect(302, "/loop"));
  // The success outcome adds no endpoint, so the ping asks for "/loop" itself, which points back
  // to itself.
  base::Status r = Send(rec.Url("/loop"), Outcome::success);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), AllOf(StartsWith("ping: "), HasSubstr("redirect")));
  EXPECT_EQ(sent(rec).size(), 3u + 11u);  // the first request and ten redirects
}

TEST_F(PingTest, TheResponseBodyIsNotWaitedFor) {
  // The head announces a body that never comes: only the head counts.
  HttpRecorder rec;
  rec.Script("/key", Reply::HeadOnly(200, "a body that is never sent"));
  rec.Script("/key/fail", Reply::HeadOnly(500, "a body that is never sent"));
  // A client that waited for the announced body would run into its time limit and report a failure
  // here.
  EXPECT_TRUE(Send(rec.Url("/key"), Outcome::success, "output"));
  base::Status r = Send(rec.Url("/key"), Outcome::failure, "output");
  ASSERT_FALSE(r);
  // The text names the status and not a timeout, which shows that a bad status is also decided
  // from the head alone.
  EXPECT_EQ(r.error().Text(), "ping: http: 500 Internal Server Error");
}

TEST_F(PingTest, AFailedStartIsReportedAndTheJobStillRuns) {
  HttpRecorder rec;
  rec.Script("/key/start", Reply::Answer(500));
  Warnings warnings;
  bool ran = false;
  // The 500 for the start ping goes to the warner only; the result of the call is still the job's.
  EXPECT_TRUE(call(rec.Url("/key"), warnings.Fn(), job({}, {}, &ran)));
  EXPECT_TRUE(ran);
  const auto& errs = warnings.got;
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Text(), "ping: http: 500 Internal Server Error");
  // The failed start does not hold back the closing ping either.
  EXPECT_THAT(sent(rec), testing::ElementsAre(IsSent("HEAD", "/key/start", ""), IsSent("HEAD", "/key", "")));
}

TEST_F(PingTest, PingsThatCannotBeSentAreReportedAndTheJobDecides) {
  const base::Error jobFailed("job failed");
  // Both results are tried, since a failed ping must neither turn a success into an error nor
  // replace the job's own error.
  for (base::Status result : {base::Status{}, base::Status(std::unexpected(jobFailed))}) {
    SCOPED_TRACE(result ? "job succeeds" : "job fails");
    Warnings warnings;
    bool ran = false;
    // The empty address makes both pings fail before any server is reached.
    base::Status r = call("", warnings.Fn(), job({"output"}, result, &ran));
    EXPECT_TRUE(ran);
    EXPECT_EQ(r.has_value(), result.has_value());
    if (!r) {
      EXPECT_EQ(r.error().Text(), jobFailed.Text());
      EXPECT_TRUE(r.error().Causes().empty());
    }
    const auto& errs = warnings.got;
    ASSERT_EQ(errs.size(), 2u);  // start, then success or failure
    for (const auto& e : errs) {
      EXPECT_THAT(e.Text(), StartsWith("ping: "));
      EXPECT_THAT(e.Text(), Not(StartsWith("ping: http:")));  // the client's failure, not a status
    }
  }
}

TEST_F(PingTest, WithoutAJobNothingIsSent) {
  HttpRecorder rec;
  // The missing job is found before the start ping goes out, so an endpoint never sees a start
  // without an end.
  base::Status r = call(rec.Url("/key"), nullptr, Job{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "call: function not defined");
  EXPECT_TRUE(rec.Requests().empty());
}

TEST_F(PingTest, WithoutAWarnerAFailureIsOneStampedWarningLine) {
  HttpRecorder rec;
  rec.Script("/key/start", Reply::Answer(500));
  base::Status r;
  // `r` is assigned inside but checked after the capture, when standard error is back in place and
  // a failed expectation can be read.
  std::string err = captureStderr([&] { r = call(rec.Url("/key"), nullptr, job({}, {})); });
  EXPECT_TRUE(r);
  // Must be an ASSERT: with empty output, size() - 1 below would wrap around.
  ASSERT_THAT(err, testing::EndsWith("\n"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_THAT(err.substr(0, err.size() - 1),
              testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                    "warning: ping: http: 500 Internal Server Error"));
}

TEST_F(PingTest, ProxiesComeFromTheEnvironment) {
  HttpRecorder proxy;
  HttpRecorder endpoint;
  const std::string via = proxy.Url();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string purl;
    std::string proxied;  // the request line's target at the proxy; "" when it must not be used
    bool ok;
  };
  // Names under .invalid never resolve, so a ping to hc.invalid can succeed only through the
  // proxy, and `ok` is false wherever the proxy is bypassed. For https the proxy gets a CONNECT
  // for "hc.invalid:443", which the recorder does not turn into a working tunnel, so that ping
  // fails too. libcurl itself ignores the upper-case HTTP_PROXY, so the first row rests on the
  // client reading it.
  const std::vector<Case> cases = {
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", via}}, "http://hc.invalid/key", "http://hc.invalid/key", true},
      {"lower-case http_proxy", {{"http_proxy", via}}, "http://hc.invalid/key", "http://hc.invalid/key", true},
      {"HTTPS_PROXY tunnels https", {{"HTTPS_PROXY", via}}, "https://hc.invalid/key", "hc.invalid:443", false},
      {"HTTP_PROXY is not for https", {{"HTTP_PROXY", via}}, "https://hc.invalid/key", "", false},
      {"NO_PROXY excludes the host", {{"HTTP_PROXY", via}, {"NO_PROXY", "example.org,hc.invalid"}},
       "http://hc.invalid/key", "", false},
      {"NO_PROXY=* excludes every host", {{"HTTP_PROXY", via}, {"NO_PROXY", "*"}}, "http://hc.invalid/key", "",
       false},
      {"loopback is never proxied", {{"HTTP_PROXY", via}}, endpoint.Url("/key"), "", true},
  };
  // Requests the proxy has received so far. The recorder is shared by all cases, so each is judged
  // by the growth over this number.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop, so no case inherits the variables of the one before.
    ProxyEnv env(c.env);
    base::Status r = Send(c.purl, Outcome::success);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    auto got = proxy.Requests();
    if (c.proxied.empty()) {
      EXPECT_EQ(got.size(), seen);
      continue;
    }
    ASSERT_EQ(got.size(), seen + 1);
    EXPECT_EQ(got.back().target, c.proxied);
    // Host names the endpoint and not the proxy; the port appears only in the CONNECT for https.
    EXPECT_EQ(got.back().Header("Host"), "hc.invalid" + std::string(c.proxied.ends_with(":443") ? ":443" : ""));
    seen = got.size();
  }
  // Checked over all cases together: only the loopback row may arrive at the endpoint directly.
  EXPECT_EQ(endpoint.Requests().size(), 1u);
}

TEST_F(PingTest, ErrorTextsNeverShowTheAddressPathOrQuery) {
  HttpRecorder rec;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort());
  // The key stands in both the path and the query, so hiding just one of them fails.
  const std::string key = std::string("/") + kSecret + "?k=" + kSecret;
  // The address below ends in a slash that is dropped, so the success ping asks for exactly this
  // path and goes round until the redirect limit.
  rec.Script("/loop/" + std::string(kSecret), Reply::Redirect(302, "/loop/" + std::string(kSecret)));
  // The connection error then concerns an address the caller never passed in, so removing only the
  // caller's own path from the text would not be enough.
  rec.Script("/jump/start", Reply::Redirect(302, refused + "/other-" + kSecret));
  rec.Script("/gone/start", Reply::Answer(410));
  const std::vector<std::string> purls = {
      refused + key,
      "http://hc.invalid" + key,
      "ftp://127.0.0.1" + key,
      "http://[::1" + key,
      "http://user:" + std::string(kSecret) + "@127.0.0.1:" + std::to_string(closedPort()) + "/x",
      rec.Url("/loop/") + kSecret + "/",  // ten redirects for Ping
      rec.Url("/jump"),                   // redirected to an address with its own key
      rec.Url("/gone"),
  };
  for (const auto& purl : purls) {
    for (const OutcomeRow& row : kOutcomes) {
      // A ping with a body is a POST, without one a HEAD: both, where the outcome carries a body.
      for (std::string_view body : {"out", ""}) {
        // An outcome without a body would send the same HEAD for both texts, so one round is
        // enough.
        if (!row.carriesBody && !body.empty()) continue;
        SCOPED_TRACE(purl + " /" + std::string(row.endpoint) + " body \"" + std::string(body) + "\"");
        base::Status r = Send(purl, row.outcome, body);
        if (r) continue;  // the loop's other endpoints are answered 200
        EXPECT_THAT(r.error().Text(), Not(HasSubstr(kSecret)));
      }
    }
  }
  // The texts libcurl produces today name no path; these stand for texts that would.
  EXPECT_EQ(internal::redact("bad http://u:" + std::string(kSecret) + "@h:8/" + kSecret + "?q=1#f, then \"https://h" +
                                 key + "\" and /a/" + kSecret,
                             {"/a/" + std::string(kSecret)}),
            "bad http://h:8, then \"https://h\" and ");
  // A text with no address in it, and without the listed path, comes back unchanged, so host, port
  // and reason stay readable.
  EXPECT_EQ(internal::redact("Failed to connect to 127.0.0.1 port 80: refused", {"/key"}),
            "Failed to connect to 127.0.0.1 port 80: refused");
}

// Slow by nature: the client's ten-second limit has to run out.
TEST_F(PingTest, AnEndpointThatNeverAnswersHitsTheTimeLimit) {
  HttpRecorder rec;
  const std::string path = std::string("/") + kSecret;
  // The request is taken but never answered, so only the client's own limit can end the ping.
  rec.Script(path + "/start", Reply::Silent());
  base::Status r = Send(rec.Url(path), Outcome::start);
  ASSERT_FALSE(r);
  // The errno lets callers tell a timeout from other failures without reading the text.
  EXPECT_TRUE(r.error().HasErrno(ETIMEDOUT)) << r.error().Text();
  EXPECT_THAT(r.error().Text(), AllOf(StartsWith("ping: "), HasSubstr("timed out"), Not(HasSubstr(kSecret))));
  // A ping that timed out is not tried again.
  EXPECT_EQ(rec.Requests().size(), 1u);
}

}  // namespace
}  // namespace vmkiln::ping
