#include "ping/ping.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "ping/ping_internal.h"

namespace vmkiln::ping {

namespace internal {
namespace {

// The settings of the HTTP client every ping goes through. libcurl keeps no cookies unless a
// cookie file is set, and none is.
struct Client {
  // The whole request: connecting, sending, following redirects and reading the response head.
  std::chrono::milliseconds timeout;
  long maxRedirects;
};
const Client kClient{kTimeout, 10};

// libcurl, loaded when the first ping is sent. It brings some thirty-five libraries (TLS, HTTP/2,
// Kerberos, LDAP, ...): a launcher that reports no backup never pays for loading them at its start.
struct Curl {
  decltype(&::curl_global_init) globalInit;
  decltype(&::curl_easy_init) easyInit;
  decltype(&::curl_easy_setopt) easySetopt;
  decltype(&::curl_easy_perform) easyPerform;
  decltype(&::curl_easy_getinfo) easyGetinfo;
  decltype(&::curl_easy_cleanup) easyCleanup;
  decltype(&::curl_easy_strerror) easyStrerror;
  decltype(&::curl_slist_append) slistAppend;
  decltype(&::curl_slist_free_all) slistFreeAll;
  decltype(&::curl_free) free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) urlCleanup;
  decltype(&::curl_url_get) urlGet;
  decltype(&::curl_url_set) urlSet;
  decltype(&::curl_url_strerror) urlStrerror;
};

// The loaded library with its global state set up, once for the process; or why it is missing.
const base::Result<Curl>& loadCurl() {
  static const base::Result<Curl> loaded = []() -> base::Result<Curl> {
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return base::Fail(std::string("load libcurl: ") + ::dlerror());
    Curl c{};
    const char* missing = nullptr;
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      if (fn == nullptr && missing == nullptr) missing = name;
    };
    sym(c.globalInit, "curl_global_init");
    sym(c.easyInit, "curl_easy_init");
    sym(c.easySetopt, "curl_easy_setopt");
    sym(c.easyPerform, "curl_easy_perform");
    sym(c.easyGetinfo, "curl_easy_getinfo");
    sym(c.easyCleanup, "curl_easy_cleanup");
    sym(c.easyStrerror, "curl_easy_strerror");
    sym(c.slistAppend, "curl_slist_append");
    sym(c.slistFreeAll, "curl_slist_free_all");
    sym(c.free, "curl_free");
    sym(c.url, "curl_url");
    sym(c.urlCleanup, "curl_url_cleanup");
    sym(c.urlGet, "curl_url_get");
    sym(c.urlSet, "curl_url_set");
    sym(c.urlStrerror, "curl_url_strerror");
    if (missing != nullptr) return base::Fail(std::string("load libcurl: no ") + missing);
    if (CURLcode rc = c.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) return base::Fail(c.easyStrerror(rc));
    return c;
  }();
  return loaded;
}

// The library, for code that runs only once loadCurl() succeeded.
const Curl& curl() { return *loadCurl(); }

std::string envFirst(const char* a, const char* b) {
  for (const char* name : {a, b})
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  return {};
}

// The proxy settings for a request whose address has `scheme`. libcurl reads only the lower-case
// http_proxy itself (a CGI precaution), so both spellings are resolved here and passed on
// explicitly; an empty proxy keeps libcurl from looking at the environment at all. Loopback
// addresses never go through a proxy; libcurl applies the exclusions to every redirect as well.
struct Proxy {
  std::string proxy;
  std::string noProxy;
};

Proxy proxyFor(std::string_view scheme) {
  Proxy p;
  p.proxy = scheme == "https" ? envFirst("https_proxy", "HTTPS_PROXY") : envFirst("http_proxy", "HTTP_PROXY");
  std::string exclude = envFirst("no_proxy", "NO_PROXY");
  if (exclude == "*") {
    p.proxy.clear();
    return p;
  }
  p.noProxy = "localhost,127.0.0.0/8,::1";
  if (!exclude.empty()) p.noProxy += "," + exclude;
  return p;
}

// The parts of an address the request needs.
struct Target {
  std::string url;
  std::string scheme;
  // Parts of the address that must not appear in an error text.
  std::vector<std::string> secrets;
};

struct UrlFree {
  void operator()(CURLU* u) const { curl().urlCleanup(u); }
};
struct CurlFree {
  void operator()(CURL* h) const { curl().easyCleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl().slistFreeAll(l); }
};
struct CharFree {
  void operator()(char* s) const { curl().free(s); }
};

std::string urlPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl().urlGet(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CharFree> owned(raw);
  return raw;
}

// The parts of `url` that may carry a secret key: everything but the scheme, host and port.
void addSecrets(CURLU* u, std::vector<std::string>& secrets) {
  for (CURLUPart part : {CURLUPART_PATH, CURLUPART_QUERY, CURLUPART_FRAGMENT, CURLUPART_USER, CURLUPART_PASSWORD}) {
    std::string s = urlPart(u, part);
    if (s.size() > 1) secrets.push_back(std::move(s));
  }
}

void addSecrets(const char* url, std::vector<std::string>& secrets) {
  if (url == nullptr || *url == '\0') return;
  std::unique_ptr<CURLU, UrlFree> u(curl().url());
  if (u && curl().urlSet(u.get(), CURLUPART_URL, url, 0) == CURLUE_OK) addSecrets(u.get(), secrets);
}

// The address of a ping: `purl` with the endpoint added to the end of its path, before any query
// and fragment. One trailing "/" of the path is dropped first.
base::Result<Target> parseAddress(std::string_view purl, std::string_view endpoint) {
  std::unique_ptr<CURLU, UrlFree> u(curl().url());
  if (!u) return base::Fail(curl().urlStrerror(CURLUE_OUT_OF_MEMORY));
  const std::string address(purl);
  if (CURLUcode rc = curl().urlSet(u.get(), CURLUPART_URL, address.c_str(), 0); rc != CURLUE_OK)
    return base::Fail(curl().urlStrerror(rc));
  std::string path = urlPart(u.get(), CURLUPART_PATH);
  if (path.ends_with('/')) path.pop_back();
  if (!endpoint.empty()) {
    path += '/';
    path += endpoint;
  }
  if (CURLUcode rc = curl().urlSet(u.get(), CURLUPART_PATH, path.c_str(), 0); rc != CURLUE_OK)
    return base::Fail(curl().urlStrerror(rc));
  Target t;
  t.url = urlPart(u.get(), CURLUPART_URL);
  t.scheme = urlPart(u.get(), CURLUPART_SCHEME);
  addSecrets(u.get(), t.secrets);
  return t;
}

// What the header callback learns of the responses, redirects included.
struct Exchange {
  int code = 0;
  std::string reason;
  bool location = false;
  // The head of the final response is complete; the transfer was stopped there.
  bool headDone = false;
};

bool iequalsPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 404 Not Found", "HTTP/1.1 404" or "HTTP/2 404".
void statusLine(std::string_view line, Exchange& x) {
  x.code = 0;
  x.reason.clear();
  x.location = false;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  int code = 0;
  size_t i = 0;
  for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
    code = code * 10 + (rest[i] - '0');
  if (i != 3) return;
  x.code = code;
  x.reason = trim(rest.substr(3));
}

bool followed(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Called once per header line of every response, the status line and the blank line included.
// Returning less than the line's size ends the transfer: that is how the final response's body
// stays unread.
size_t onHeader(char* data, size_t size, size_t n, void* userdata) {
  auto& x = *static_cast<Exchange*>(userdata);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    statusLine(line, x);
  } else if (iequalsPrefix(line, "location:")) {
    x.location = !trim(line.substr(9)).empty();
  } else if (trim(line).empty() && x.code >= 200 && !(followed(x.code) && x.location)) {
    x.headDone = true;
    return 0;
  }
  return len;
}

// Bodies that reach this point (those of redirects libcurl chose not to follow) are dropped.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

base::Status httpStatus(int code, std::string reason) {
  if (code >= 200 && code <= 299) return {};
  if (reason.empty()) reason = reasonPhrase(code);
  std::string text = "http: " + std::to_string(code);
  if (!reason.empty()) text += " " + reason;
  return base::Fail(std::move(text));
}

base::Status send(const Target& t, std::string_view body) {
  std::unique_ptr<CURL, CurlFree> h(curl().easyInit());
  if (!h) return base::Fail(curl().easyStrerror(CURLE_OUT_OF_MEMORY));
  CURL* e = h.get();

  // libcurl's own additions that a ping does not want: the form content type of a POST, the
  // Expect handshake before larger bodies, the Accept header.
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const char* hdr : {"Content-Type:", "Expect:", "Accept:"}) {
    curl_slist* l = curl().slistAppend(headers.get(), hdr);
    if (l == nullptr) return base::Fail(curl().easyStrerror(CURLE_OUT_OF_MEMORY));
    (void)headers.release();
    headers.reset(l);
  }
  const std::string userAgent(kUserAgent);
  const Proxy proxy = proxyFor(t.scheme);
  Exchange x;
  char errbuf[CURL_ERROR_SIZE] = {};

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl().easySetopt(e, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, t.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(kClient.timeout.count()));
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kClient.maxRedirects);
  set(CURLOPT_PROXY, proxy.proxy.c_str());
  if (!proxy.proxy.empty()) set(CURLOPT_NOPROXY, proxy.noProxy.c_str());
  // A proxy's answer to CONNECT is no answer of the endpoint: keep it from the header callback.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_USERAGENT, userAgent.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, &x);
  set(CURLOPT_WRITEFUNCTION, &discard);
  if (body.empty()) {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data());
  }
  if (rc != CURLE_OK) return base::Fail(curl().easyStrerror(rc));

  rc = curl().easyPerform(e);
  if (x.headDone) return httpStatus(x.code, x.reason);
  if (rc == CURLE_OK) {
    long code = 0;
    curl().easyGetinfo(e, CURLINFO_RESPONSE_CODE, &code);
    return httpStatus(static_cast<int>(code), static_cast<int>(code) == x.code ? x.reason : std::string());
  }

  std::vector<std::string> secrets = t.secrets;
  for (CURLINFO info : {CURLINFO_EFFECTIVE_URL, CURLINFO_REDIRECT_URL}) {
    char* url = nullptr;
    if (curl().easyGetinfo(e, info, &url) == CURLE_OK) addSecrets(url, secrets);
  }
  std::string text = redact(errbuf[0] != '\0' ? errbuf : curl().easyStrerror(rc), secrets);
  if (rc == CURLE_OPERATION_TIMEDOUT) return base::Fail(base::Error::WithErrno(std::move(text), ETIMEDOUT));
  return base::Fail(std::move(text));
}

bool urlChar(char ch) {
  return !std::isspace(static_cast<unsigned char>(ch)) && ch != '"' && ch != '\'' && ch != '<' && ch != '>';
}

bool schemeChar(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
}

// Tail of the job's output: at most kMaxBody bytes survive, so a job writing without end costs
// bounded memory. Trimming happens once the buffer holds twice that, to keep appends cheap. Only
// the loop touches it: the job writes from there, and the body is taken there before its ping's
// worker starts.
class TailBuffer {
 public:
  void Append(std::string_view s) {
    if (s.size() >= kMaxBody) {
      data.assign(s.substr(s.size() - kMaxBody));
      return;
    }
    data += s;
    if (data.size() > 2 * kMaxBody) data.erase(0, data.size() - kMaxBody);
  }
  std::string Take() { return std::move(data); }

 private:
  std::string data;
};

base::Status wrapped(base::Status st) {
  if (st) return st;
  return base::Fail(base::Error::Wrap("ping", st.error()));
}

}  // namespace

std::string_view reasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
  // Every URL: keep scheme://host[:port], drop user information, path, query and fragment.
  std::string out;
  size_t pos = 0;
  for (size_t sep; (sep = text.find("://", pos)) != std::string_view::npos;) {
    size_t begin = sep;
    while (begin > pos && schemeChar(text[begin - 1])) --begin;
    size_t end = sep + 3;
    while (end < text.size() && urlChar(text[end])) ++end;
    while (end > sep + 3 && std::string_view(",.;:!)").find(text[end - 1]) != std::string_view::npos) --end;
    if (begin == sep) {  // no scheme: not a URL
      out.append(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    std::string_view authority = text.substr(sep + 3, end - sep - 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(text.substr(pos, sep + 3 - pos));
    out.append(authority);
    pos = end;
  }
  out.append(text.substr(pos));

  // What is left of the secrets, such as a path quoted on its own. Longest first, so that a
  // secret containing another goes as a whole.
  std::vector<std::string> bySize = secrets;
  std::sort(bySize.begin(), bySize.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : bySize) {
    if (s.empty()) continue;
    for (size_t at; (at = out.find(s)) != std::string::npos;) out.erase(at, s.size());
  }
  return out;
}

base::Status ping(std::string_view purl, std::string_view endpoint, std::string_view body) {
  if (auto& lib = loadCurl(); !lib) return base::Fail(lib.error());
  if (body.size() > kMaxBody) body = body.substr(body.size() - kMaxBody);
  const auto target = TRY(parseAddress(purl, endpoint));
  return send(target, body);
}

void report(const Warn& warn, const base::Status& err) {
  if (err) return;
  if (warn) {
    warn(err.error());
    return;
  }
  base::log::PrintStamped("warning: " + err.error().Text());
}

}  // namespace internal

base::Status Send(std::string_view purl, Outcome outcome, std::string_view body) {
  const auto* row = std::ranges::find(kOutcomes, outcome, &OutcomeRow::outcome);
  if (row == std::end(kOutcomes))
    return internal::wrapped(base::Fail("no row for outcome " + std::to_string(static_cast<int>(outcome))));
  return internal::wrapped(internal::ping(purl, row->endpoint, row->carriesBody ? body : std::string_view()));
}

base::loop::Task<base::Status> Call(std::string purl, Warn warn, Job fn) {
  if (!fn) co_return base::Fail("call: function not defined");
  auto startPing = [purl] { return Send(purl, Outcome::start); };
  const base::Status started = co_await base::loop::OnWorker(std::move(startPing));
  internal::report(warn, started);
  internal::TailBuffer out;
  const Writer writer = [&out](std::string_view s) { out.Append(s); };
  const base::Status result = co_await fn(writer);
  auto endPing = [purl, body = out.Take(), outcome = result ? Outcome::success : Outcome::failure] {
    return Send(purl, outcome, body);
  };
  const base::Status ended = co_await base::loop::OnWorker(std::move(endPing));
  internal::report(warn, ended);
  co_return result;
}

}  // namespace vmkiln::ping
