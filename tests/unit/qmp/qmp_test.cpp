#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/process.h"
#include "peer.h"

namespace vmkiln::qmp::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using base::loop::Task;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

base::Result<std::shared_ptr<QMP>> connect(vmkiln::test::Loop& loop, const std::string& path, PeerProcess peer,
                                           Duration timeout, Warn warn = nullptr) {
  return loop.Run(QMP::Connect(path, peer, timeout, std::move(warn)));
}

TEST(QmpConnect, RetriesUntilTheSocketAppearsThenNegotiates) {
  vmkiln::test::Loop loop;
  TempDir dir;
  Peer peer(dir.File("q.sock"));
  std::string capsLine;
  std::thread qemu([&] {
    std::this_thread::sleep_for(300ms);  // QEMU creates its socket a little after it starts
    peer.Bind();
    peer.Accept();
    peer.Greet();
    capsLine = peer.ReadLine().value_or("");
    peer.Send({{"return", json::object()}, {"id", 1}});
    auto next = peer.ReadLine().value_or("");
    EXPECT_EQ(next, R"({"execute":"query-status","id":2})");
    peer.Send({{"return", {{"running", false}}}, {"id", 2}});
  });
  std::vector<base::Error> warnings;
  auto q = connect(loop, peer.Path(), {::getpid()}, 10s, [&](const base::Error& e) { warnings.push_back(e); });
  ASSERT_TRUE(q) << q.error().Text();
  auto r = loop.Run((*q)->SendCommand("query-status", nullptr));
  qemu.join();
  EXPECT_EQ(capsLine, R"({"execute":"qmp_capabilities","arguments":{"enable":["oob"]},"id":1})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (json{{"running", false}}));
  EXPECT_TRUE(warnings.empty());
  (*q)->Close();
  q->reset();
  loop.Drain();
}

TEST(QmpConnect, ConnectionErrorsAreReturnedUnchanged) {
  vmkiln::test::Loop loop;
  TempDir dir;
  Peer refusing(dir.File("refusing.sock"));
  refusing.Bind(/*listening=*/false);
  std::ofstream(dir.File("plain"));
  struct Case {
    std::string path;
    int err;
  } cases[] = {
      {dir.File("never.sock"), ENOENT},          // retried until the deadline, then the last error
      {refusing.Path(), ECONNREFUSED},           // retried as well
      {dir.File("plain") + "/q.sock", ENOTDIR},  // returned at once
  };
  for (const auto& c : cases) {
    auto q = connect(loop, c.path, {::getpid()}, 300ms);
    ASSERT_FALSE(q) << c.path;
    EXPECT_EQ(q.error().Text(), "connect " + c.path + ": " + base::ErrnoText(c.err));
    EXPECT_TRUE(q.error().HasErrno(c.err));
  }
  // Nothing of a failed connect stays on the loop.
  loop.Drain();
}

// A socket served by a process other than QEMU (a stale socket that another process took) is
// refused before a line is written to it, and tried again until the connect phase ends.
TEST(QmpConnect, PeerOtherThanQemuIsRefusedUnwritten) {
  vmkiln::test::Loop loop;
  TempDir dir;
  Peer peer(dir.File("q.sock"));
  peer.Bind();
  std::atomic<bool> done = false;
  int tries = 0;
  std::thread other([&] {
    while (!done)
      if (peer.TryAccept(20ms)) {
        ++tries;
        EXPECT_EQ(peer.ReadLine(), std::nullopt) << "the client wrote to a peer it refused";
      }
  });
  const pid_t qemu = 1;  // any process but this one, which serves the socket
  auto q = connect(loop, peer.Path(), {qemu}, 300ms);
  done = true;
  other.join();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(),
            "connect " + peer.Path() + ": the peer is process " + std::to_string(::getpid()) + ", not QEMU (pid 1)");
  EXPECT_GE(tries, 2);
}

// QEMU run by a wrapper that does not exec it is a process of the group the launcher started the
// wrapper in: that process is QEMU's peer, though it is not the process the launcher started.
TEST(QmpConnect, ProcessOfQemusGroupIsItsPeer) {
  vmkiln::test::Loop loop;
  TempDir dir;
  const std::string path = dir.File("q.sock");
  base::ProcessSpec wrapper;
  wrapper.program = "sleep";
  wrapper.args = {"60"};
  wrapper.ownProcessGroup = true;
  auto leader = base::Process::Start(wrapper);
  ASSERT_TRUE(leader) << leader.error().Text();
  // Made before the fork: the child only makes system calls.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  const std::string greeting = R"({"QMP": {"version": {"qemu": {"micro": 2, "minor": 0, "major": 10}, "package": ""}, "capabilities": ["oob"]}})" "\n";
  const std::string reply = R"({"return": {}, "id": 1})" "\n";
  const pid_t qemu = ::fork();
  ASSERT_GE(qemu, 0);
  if (qemu == 0) {
    // The socket's peer is the process that listens on it, in the wrapper's group.
    if (::setpgid(0, (*leader)->Pid()) != 0) ::_exit(1);
    const int lsn = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(lsn, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lsn, 1) != 0) ::_exit(1);
    const int conn = ::accept(lsn, nullptr, nullptr);
    char line[4096];
    if (conn < 0 || ::write(conn, greeting.data(), greeting.size()) < 0 || ::read(conn, line, sizeof line) <= 0 ||
        ::write(conn, reply.data(), reply.size()) < 0)
      ::_exit(1);
    // Holds the connection until the client ends it.
    while (::read(conn, line, sizeof line) > 0) {
    }
    ::_exit(0);
  }
  auto q = connect(loop, path, {(*leader)->Pid()}, 10s);
  EXPECT_TRUE(q) << q.error().Text();
  if (q) (*q)->Close();
  q = {};
  loop.Drain();
  int status = 0;
  ASSERT_EQ(::waitpid(qemu, &status, 0), qemu);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  (void)(*leader)->KillGroup(SIGKILL);
  (void)(*leader)->Wait();
}

// QEMU ending before its socket appears ends the connect at once, long before its time limit;
// the descriptor of QEMU's end stays the caller's.
TEST(QmpConnect, GivesUpWhenQemuEnds) {
  vmkiln::test::Loop loop;
  TempDir dir;
  base::ProcessSpec sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"60"};
  auto qemu = base::Process::Start(sleeper);
  ASSERT_TRUE(qemu) << qemu.error().Text();
  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE((*qemu)->Kill(SIGKILL));
  });
  auto q = connect(loop, dir.File("q.sock"), {(*qemu)->Pid(), (*qemu)->EndFd()}, kPatience);
  killer.join();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "qmp: QEMU has ended");
  EXPECT_NE(::fcntl((*qemu)->EndFd(), F_GETFD), -1);
  (void)(*qemu)->Wait();
  loop.Drain();
}

TEST(QmpConnect, InitialisationFailures) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
    std::string want;
  } cases[] = {
      {"no oob", [](Peer& p) { p.Greet(json::array()); }, "qmp: no oob capability supported"},
      {"OOB in capitals", [](Peer& p) { p.Greet(json::array({"OOB"})); }, "qmp: no oob capability supported"},
      {"capabilities rejected",
       [](Peer& p) {
         p.Greet();
         json cmd = p.ReadCommand();
         p.Send({{"error", {{"class", "GenericError"}, {"desc", "negotiation failed"}}}, {"id", cmd["id"]}});
       },
       "qmp: GenericError: negotiation failed"},
      {"QEMU ends before its capabilities reply",
       [](Peer& p) {
         p.Greet();
         p.ReadCommand();
         p.Hangup();
       },
       "qmp: QEMU has ended"},
      {"garbage before the greeting", [](Peer& p) { p.Write("{\"QMP\": 5}\n"); },
       "json: cannot decode number into member \"QMP\" of type object"},
      {"no greeting", [](Peer&) {}, "qmp: init timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vmkiln::test::Loop loop;
    TempDir dir;
    Peer peer(dir.File("q.sock"));
    peer.Bind();
    std::thread qemu([&] {
      peer.Accept();
      c.script(peer);
    });
    std::vector<base::Error> warnings;
    auto q = connect(loop, peer.Path(), {::getpid()}, c.want == "qmp: init timeout" ? 300ms : 10s,
                     [&](const base::Error& e) { warnings.push_back(e); });
    qemu.join();
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Text(), c.want);
    // The abandoned connection's reading ends, and the failure is not also reported.
    loop.Drain();
    EXPECT_TRUE(warnings.empty()) << warnings.front().Text();
  }
}

// Lines QEMU writes together with its capabilities reply, read before Connect has returned, are
// the running connection's: warned about, not the initialisation's failure.
TEST(QmpConnect, LinesAfterTheCapabilitiesReplyAreWarnings) {
  vmkiln::test::Loop loop;
  TempDir dir;
  Peer peer(dir.File("q.sock"));
  peer.Bind();
  std::thread qemu([&] {
    peer.Accept();
    peer.Greet();
    json cmd = peer.ReadCommand();
    peer.Write(json{{"return", json::object()}, {"id", cmd["id"]}}.dump() + "\nnot json\n[1]\n");
  });
  std::vector<base::Error> warnings;
  auto q = connect(loop, peer.Path(), {::getpid()}, 10s, [&](const base::Error& e) { warnings.push_back(e); });
  qemu.join();
  ASSERT_TRUE(q) << q.error().Text();
  loop.Until([&] { return warnings.size() >= 2; });
  EXPECT_EQ(warnings.at(1).Text(), "json: cannot decode array into a message object");
  (*q)->Close();
  q->reset();
  loop.Drain();
}

TEST(QmpSession, WireFormatOfCommandsAndReturns) {
  Session s;
  ASSERT_TRUE(s.q);
  struct Case {
    json args;
    std::string line;
    json ret;
  } cases[] = {
      {json{{"zeta", 1}, {"alpha", "<a&b>"}, {"mid", {{"b", true}, {"a", nullptr}}}},
       R"({"execute":"cmd","arguments":{"alpha":"\u003ca\u0026b\u003e","mid":{"a":null,"b":true},"zeta":1},"id":2})",
       json::object()},
      {json::object(), R"({"execute":"cmd","id":3})", nullptr},
      {nullptr, R"({"execute":"cmd","id":4})", json{{"a", json::array({1, 2.5, "x<"})}, {"b", json::object()}}},
  };
  for (const auto& c : cases) {
    auto got = s.WithPeer(
        [&](Peer& p) {
          EXPECT_EQ(p.ReadLine().value_or(""), c.line);
          p.Send({{"return", c.ret}, {"id", json::parse(c.line)["id"]}});
        },
        s.q->SendCommand("cmd", c.args));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.ret);
  }
}

TEST(QmpSession, ReturnValueIsTheLastReturnMemberDecoded) {
  Session s;
  ASSERT_TRUE(s.q);
  // Keys out of order, numbers in several forms, escapes and blanks: the caller gets the value QEMU
  // sent for "return", decoded; a repeated member (its name escaped or not) counts as its last
  // value.
  const std::pair<std::string, json> cases[] = {
      {R"({"return": {"zeta": 1.50, "alpha": [1E3, -0.0, 1e-7]}, "id": ID})",
       json{{"alpha", {1000.0, -0.0, 1e-7}}, {"zeta", 1.5}}},
      {R"({ "id" : ID , "return" : "a\u0041\"}]" })", "aA\"}]"},
      {R"({"return": 1, "ret\u0075rn": {"x" : [ ]}, "id": ID})", json{{"x", json::array()}}},
      {R"({"return":null,"id":ID})", nullptr},
  };
  for (const auto& [reply, want] : cases) {
    auto got = s.WithPeer(
        [&](Peer& p) {
          json cmd = p.ReadCommand();
          std::string line = reply;
          line.replace(line.find("ID"), 2, cmd["id"].dump());
          p.Write(line + "\n");
        },
        s.q->SendCommand("query-x", nullptr));
    ASSERT_TRUE(got) << got.error().Text() << " for " << reply;
    EXPECT_EQ(*got, want) << reply;
  }
  EXPECT_THAT(s.Warnings(), ElementsAre());
}

TEST(QmpSession, ErrorRepliesAndUnknownIds) {
  Session s;
  ASSERT_TRUE(s.q);
  auto got = s.WithPeer(
      [](Peer& p) {
        json cmd = p.ReadCommand();
        // A reply for an id nobody waits for is dropped; one with both "error" and "return" is an
        // error reply.
        p.Write(R"({"return": {}, "id": 99})"
                "\n"
                R"({"error": {"class": "GenericError", "desc": "Device not found"}, "return": {}, "id": )" +
                cmd["id"].dump() + "}\n");
      },
      s.q->SendCommand("device_del", {{"id", "nope"}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "qmp: GenericError: Device not found");
  ASSERT_EQ(got.error().Causes().size(), 1u);
  EXPECT_EQ(got.error().Causes()[0].Text(), "Device not found");
  EXPECT_THAT(s.Warnings(), ElementsAre());
}

TEST(QmpSession, FramingAcrossWrites) {
  Session s;
  ASSERT_TRUE(s.q);
  std::vector<int> seen;
  s.q->AddEventListener("STOP", [&seen](QMP&, const EventData& ev) {
    seen.push_back(ev.data.value("n", 0));
    return base::Status{};
  });
  auto [a, b] = s.WithPeer(
      [](Peer& p) {
        std::map<std::string, json> ids;
        for (int i = 0; i < 2; i++) {
          json cmd = p.ReadCommand();
          ids[cmd.value("execute", "")] = cmd["id"];
        }
        // Two replies and an event in one write, the second reply ending in CR LF; then an event
        // split over three writes; then a last line without a line feed at the end of the stream.
        p.Write(R"({"return": 2, "id": )" + ids["b"].dump() + "}\r\n" + R"({"event": "STOP", "data": {"n": 1}})"
                "\n" + R"({"return": 1, "id": )" + ids["a"].dump() + "}\n");
        p.Write(R"({"event": "ST)");
        p.Write(R"(OP", "data": {"n")");
        p.Write(": 2}}\n");
        p.Write(R"({"event": "STOP", "data": {"n": 3}})");
        p.Hangup();
      },
      s.q->SendCommand("a", nullptr) && s.q->SendCommand("b", nullptr));
  EXPECT_EQ(a.value_or("?"), 1);
  EXPECT_EQ(b.value_or("?"), 2);
  s.loop.Until([&] { return s.q->Ended().IsSet(); });
  EXPECT_THAT(seen, ElementsAre(1, 2, 3));
  // An orderly end of stream reports nothing.
  EXPECT_THAT(s.Warnings(), ElementsAre());
}

TEST(QmpSession, UndecodableLinesAreReportedAndReadingGoesOn) {
  Session s;
  ASSERT_TRUE(s.q);
  const std::vector<std::string> bad = {
      "not json",
      R"({"return": {}, "id": "2"})",
      R"({"return": {}, "id": -1})",
      R"({"return": {}, "id": 1.5})",
      R"({"error": "boom", "id": 2})",
      R"({"error": {"class": 7, "desc": "x"}, "id": 2})",
      R"({"QMP": {"capabilities": "oob"}})",
      R"({"event": "STOP", "data": [1]})",
      R"({"event": "STOP", "timestamp": {"seconds": "now"}})",
      R"([1, 2])",
  };
  auto got = s.WithPeer(
      [&](Peer& p) {
        auto id = p.ReadCommand()["id"];
        std::string all;
        for (const auto& l : bad) all += l + "\n";
        // Lines that are none of reply, greeting or event are ignored without a report.
        all += R"({"something": "else"})" "\n" R"({"event": ""})" "\n";
        p.Write(all);
        p.Send({{"return", "ok"}, {"id", id}});
      },
      s.q->SendCommand("a", nullptr));
  EXPECT_EQ(got.value_or("?"), "ok");
  // Reported as they were read, before the reply that followed them.
  const auto warnings = s.Warnings();
  ASSERT_EQ(warnings.size(), bad.size());
  for (size_t i = 0; i < bad.size(); i++) EXPECT_FALSE(warnings[i].empty()) << bad[i];
  EXPECT_THAT(warnings[0], StartsWith("[json.exception.parse_error"));
  EXPECT_EQ(warnings[1], "json: cannot decode string into member \"id\" of type uint64");
}

// Problems that arrive together (one write of forty lines, decoding failures and listener errors
// alternating) are each reported, in the order of their lines.
TEST(QmpSession, WarningsArrivingTogetherAreAllReportedInOrder) {
  Session s;
  ASSERT_TRUE(s.q);
  s.q->AddEventListener("FAIL", [](QMP&, const EventData& ev) -> base::Status {
    return base::Fail("listener failed on " + ev.data.value("i", std::string("?")));
  });
  std::string lines;
  std::vector<std::string> want;
  for (int i = 0; i < 40; i++) {
    if (i % 2 == 0) {
      lines += json{{"event", "FAIL"}, {"data", {{"i", std::to_string(i)}}}}.dump() + "\n";
      want.push_back("listener failed on " + std::to_string(i));
    } else {
      lines += json{{"event", "FAIL"}, {"data", i}}.dump() + "\n";
      want.push_back("json: cannot decode number into member \"data\" of type object");
    }
  }
  s.peer.Write(lines);
  s.loop.Until([&] { return s.warnings.size() >= want.size(); });
  EXPECT_EQ(s.Warnings(), want);
}

TEST(QmpSession, LineLengthLimit) {
  Session s;
  ASSERT_TRUE(s.q);
  // A reply padded to exactly 65,536 bytes with its line feed is read.
  auto fits = s.WithPeer(
      [](Peer& p) {
        auto id = p.ReadCommand()["id"].dump();
        std::string head = R"({"return": {}, "id": )" + id + R"(, "pad": ")";
        std::string line = head + std::string(65536 - head.size() - 3, 'x') + "\"}\n";
        ASSERT_EQ(line.size(), 65536u);
        p.Write(line);
      },
      s.q->SendCommand("a", nullptr));
  EXPECT_TRUE(fits) << fits.error().Text();

  // One byte more is reported and ends the reading: the reply after it never arrives, and the
  // command waiting for it ends with the reading.
  auto tooLong = s.WithPeer(
      [](Peer& p) {
        auto id = p.ReadCommand()["id"].dump();
        std::string open = R"({"event": "X", "pad": ")";
        std::string line = open + std::string(65537 - open.size() - 3, 'x') + "\"}\n";
        ASSERT_EQ(line.size(), 65537u);
        p.Write(line + R"({"return": {}, "id": )" + id + "}\n");
      },
      s.q->SendCommand("b", nullptr));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "qmp: the connection to QEMU has ended");
  EXPECT_THAT(s.Warnings(), ElementsAre("read " + s.peer.Path() + ": line longer than 65536 bytes"));
}

TEST(QmpSession, NestingDeeperThanQemuWritesIsRefused) {
  // A decoded value is copied one stack frame per level: an event nested 30,000 levels deep, a
  // line within the length limit, overflowed the stack under AddressSanitizer.
  // Lines nested deeper than QEMU's own limit of 1,024 levels are reported and not decoded.
  Session s;
  ASSERT_TRUE(s.q);
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string ret = R"({"s": ")" + std::string(2000, '[') + R"(", "a": )" + nest(1022) + "}";
  auto got = s.WithPeer(
      [&](Peer& p) {
        p.Write(R"({"event": "BLOCK_JOB_COMPLETED", "data": {"device": "drive0", "a": )" + nest(30000) + "}}\n");
        // The reading goes on; a reply nested 1,024 levels deep, brackets in strings not counted,
        // is read.
        auto id = p.ReadCommand()["id"].dump();
        p.Write(R"({"id": )" + id + R"(, "return": )" + ret + "}\n");
      },
      s.q->SendCommand("a", nullptr));
  EXPECT_EQ(got.value_or("?"), json::parse(ret));
  EXPECT_THAT(s.Warnings(), ElementsAre("json: nesting deeper than 1024 levels"));
}

// Sends `each` echo commands one after another; every 25th carries a text larger than the
// socket's buffer, so that its line goes out in pieces while other commands wait to write.
Task<> sendMany(QMP& q, int t, int each, int& ok) {
  for (int i = 0; i < each; i++) {
    const size_t len = i % 25 == 24 ? size_t(256) << 10 : size_t(100 * (i % 7));
    json args = {{"t", t}, {"i", i}, {"text", std::string(len, char('a' + t))}};
    const auto r = co_await q.SendCommand("echo", std::move(args));
    if (r && *r == json{{"t", t}, {"i", i}, {"len", len}}) ok++;
  }
}

TEST(QmpSession, ConcurrentCommandsGetUniqueIdsAndWholeLines) {
  Session s;
  ASSERT_TRUE(s.q);
  constexpr int kSenders = 4, kEach = 100;
  int ok = 0;
  s.WithPeer(
      [&](Peer& p) {
        std::set<uint64_t> ids;
        std::vector<json> batch;
        for (int i = 0; i < kSenders * kEach; i++) {
          auto line = p.ReadLine();
          ASSERT_TRUE(line);
          json cmd = json::parse(*line, nullptr, /*allow_exceptions=*/false);
          ASSERT_TRUE(cmd.is_object()) << line->substr(0, 200);
          ASSERT_TRUE(ids.insert(cmd["id"].get<uint64_t>()).second) << "id used twice: " << line->substr(0, 200);
          batch.push_back(cmd);
          if (!p.LineReady()) {
            std::string out;  // replies to all lines read so far, in reverse order, in one write
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
              const json& a = (*it)["arguments"];
              json ret = {{"t", a["t"]}, {"i", a["i"]}, {"len", a["text"].get_ref<const std::string&>().size()}};
              out += json{{"return", ret}, {"id", (*it)["id"]}}.dump() + "\n";
            }
            p.Write(out);
            batch.clear();
          }
        }
      },
      sendMany(*s.q, 0, kEach, ok) && sendMany(*s.q, 1, kEach, ok) && sendMany(*s.q, 2, kEach, ok) &&
          sendMany(*s.q, 3, kEach, ok));
  EXPECT_EQ(ok, kSenders * kEach);
  EXPECT_THAT(s.Warnings(), ElementsAre());
}

TEST(QmpSession, WriteDeadline) {
  Session s(1s);
  ASSERT_TRUE(s.q);
  // QEMU does not read: a line larger than the socket's buffers cannot be written in time.
  bool written = false;
  auto r = s.loop.Run(s.q->SendCommand("big", {{"blob", std::string(8 << 20, 'x')}}, &written));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "write " + s.peer.Path() + ": i/o timeout");
  EXPECT_FALSE(written);
}

// Commands waiting for their replies end at once when the connection ends, whether Close cut it
// (here from a listener, while the reading handles a line) or QEMU hung up; they are not left to
// their time limit. Their lines had gone out; the line of a command after Close never does.
TEST(QmpSession, CommandsInFlightEndWithTheConnection) {
  struct Case {
    const char* name;
    bool closeHere;
  } cases[] = {{"Close", true}, {"QEMU hangs up", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(kPatience);
    ASSERT_TRUE(s.q);
    s.q->AddEventListener("CUT", [](QMP& q, const EventData&) {
      q.Close();
      return base::Status{};
    });
    bool written[2] = {false, false};
    auto [a, b] = s.WithPeer(
        [&](Peer& p) {
          p.ReadCommand();
          p.ReadCommand();
          if (c.closeHere)
            p.Send({{"event", "CUT"}});
          else
            p.Hangup();
        },
        s.q->SendCommand("slow", nullptr, &written[0]) && s.q->SendCommand("slower", nullptr, &written[1]));
    for (const auto& r : {a, b}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "qmp: the connection to QEMU has ended");
    }
    EXPECT_TRUE(written[0] && written[1]);
    s.loop.Until([&] { return s.q->Ended().IsSet(); });
    if (c.closeHere) {
      EXPECT_THAT(s.Warnings(), ElementsAre("read " + s.peer.Path() + ": use of closed connection"));
      // After Close the write itself fails; Close again does nothing.
      bool lateWritten = false;
      auto after = s.loop.Run(s.q->SendCommand("late", nullptr, &lateWritten));
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().Text(), "write " + s.peer.Path() + ": use of closed connection");
      EXPECT_FALSE(lateWritten);
      s.q->Close();
    } else {
      EXPECT_THAT(s.Warnings(), ElementsAre());
    }
  }
}

// QEMU gone first (the guest powered off), then Close: the end of stream is QEMU's own and nothing
// is reported, whether or not the reading saw the end before Close.
TEST(QmpSession, CloseAfterQemuHungUpReportsNothing) {
  for (const bool seen : {false, true}) {
    SCOPED_TRACE(seen ? "end seen" : "end not seen yet");
    Session s;
    ASSERT_TRUE(s.q);
    s.peer.Hangup();
    if (seen) s.loop.Until([&] { return s.q->Ended().IsSet(); });
    s.q->Close();
    s.loop.Until([&] { return s.q->Ended().IsSet(); });
    EXPECT_THAT(s.Warnings(), ElementsAre());
  }
}

// A command that loses an alternative withdraws its wait: its reply, when it comes, is dropped
// without a report, and the next command is answered as usual.
TEST(QmpSession, CancelledCommandLeavesNothingBehind) {
  Session s;
  ASSERT_TRUE(s.q);
  base::loop::Flag giveUp(s.loop.Executor());
  s.q->AddEventListener("GIVE_UP", [&giveUp](QMP&, const EventData&) {
    giveUp.Set();
    return base::Status{};
  });
  json slowID;
  auto raced = s.WithPeer(
      [&](Peer& p) {
        slowID = p.ReadCommand()["id"];
        p.Send({{"event", "GIVE_UP"}});
      },
      LosesTo(s.q->SendCommand("slow", nullptr), giveUp));
  EXPECT_TRUE(raced);
  auto next = s.WithPeer(
      [&](Peer& p) {
        p.Send({{"return", "late"}, {"id", slowID}});
        json cmd = p.ReadCommand();
        p.Send({{"return", "next"}, {"id", cmd["id"]}});
      },
      s.q->SendCommand("next", nullptr));
  EXPECT_EQ(next.value_or("?"), "next");
  EXPECT_THAT(s.Warnings(), ElementsAre());
}

TEST(QmpSession, EventListeners) {
  Session s;
  ASSERT_TRUE(s.q);
  std::vector<std::string> calls;
  std::map<int, std::chrono::system_clock::time_point> stamps;
  auto record = [&calls](std::string name) {
    return [&calls, name](QMP&, const EventData&) {
      calls.push_back(name);
      return base::Status{};
    };
  };
  EXPECT_FALSE(s.q->AddEventListener("RESET", record("first")));
  EXPECT_TRUE(s.q->AddEventListener("RESET", [&calls](QMP&, const EventData&) -> base::Status {
    calls.push_back("failing");
    return base::Fail("listener failed");
  }));
  EXPECT_TRUE(s.q->AddEventListener("RESET", record("first")));
  EXPECT_FALSE(s.q->AddEventListener("RESET2", nullptr));
  EXPECT_FALSE(s.q->AddEventListener("RESET2", record("second event")));
  s.q->AddEventListener("TIME", [&stamps](QMP&, const EventData& ev) {
    EXPECT_EQ(ev.event, "TIME");
    if (!ev.data.contains("i")) {
      EXPECT_EQ(ev.data, json::object());
    }
    stamps[ev.data.value("i", -1)] = ev.timestamp;
    return base::Status{};
  });

  // Listeners of one event run in registration order; an error is reported and the next
  // listener still runs. An event nobody listens to is dropped without a report.
  s.peer.Write("{\"event\": \"NOBODY\"}\n{\"event\": \"RESET\", \"data\": {}}\n");
  s.loop.Until([&] { return calls.size() >= 3; });
  EXPECT_THAT(calls, ElementsAre("first", "failing", "first"));
  EXPECT_THAT(s.Warnings(), ElementsAre("listener failed"));

  using std::chrono::system_clock;
  struct Case {
    std::string timestamp;
    system_clock::time_point want;
  } cases[] = {
      {R"({"seconds": 0, "microseconds": 5})", system_clock::time_point{}},
      {R"({"seconds": -5, "microseconds": 0})", system_clock::time_point{}},
      {R"(null)", system_clock::time_point{}},
      {R"({"seconds": 10, "microseconds": 1500000})", system_clock::time_point{11500ms}},
      {R"({"seconds": 10, "microseconds": -1})", system_clock::time_point{9999999us}},
      {R"({"seconds": 1700000000, "microseconds": 123456})", system_clock::time_point{1700000000123456us}},
  };
  for (size_t i = 0; i < std::size(cases); i++)
    s.peer.Write(R"({"event": "TIME", "data": {"i": )" + std::to_string(i) + R"(}, "timestamp": )" +
                 cases[i].timestamp + "}\n");
  s.peer.Write("{\"event\": \"TIME\"}\n");
  s.loop.Until([&] { return stamps.contains(-1); });
  ASSERT_EQ(stamps.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(stamps[int(i)], cases[i].want) << cases[i].timestamp;
  EXPECT_EQ(stamps[-1], system_clock::time_point{});
  EXPECT_EQ(s.warnings.size(), 1u);
}

TEST(QmpSession, BackgroundErrorsWithoutWarnGoToStandardError) {
  Session s(10s, /*withWarn=*/false);
  ASSERT_TRUE(s.q);
  testing::internal::CaptureStderr();
  // The garbage line is handled before the reply.
  auto r = s.WithPeer(
      [](Peer& p) {
        auto id = p.ReadCommand()["id"];
        p.Write("garbage\n" + json{{"return", 1}, {"id", id}}.dump() + "\n");
      },
      s.q->SendCommand("a", nullptr));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r);
  EXPECT_THAT(err, StartsWith("error: [json.exception.parse_error"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace vmkiln::qmp::test
