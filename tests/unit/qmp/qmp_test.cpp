#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "peer.h"

namespace vmkiln::qmp::test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

auto runAsync(const std::shared_ptr<QMP>& q, std::string cmd, json args = nullptr) {
  return std::async(std::launch::async, [q, cmd, args] { return q->SendCommand(cmd, args); });
}

TEST(QmpConnect, RetriesUntilTheSocketAppearsThenNegotiates) {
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
  auto q = QMP::New(peer.Path(), {::getpid()}, std::make_shared<ErrorChannel>(8), 10s);
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(capsLine, R"({"execute":"qmp_capabilities","arguments":{"enable":["oob"]},"id":1})");
  EXPECT_EQ((*q)->Version(), "10.0.2");
  auto r = (*q)->SendCommand("query-status", nullptr);
  qemu.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, R"({"running":false})");
  EXPECT_TRUE(Close(*q));
}

TEST(QmpConnect, ConnectionErrorsAreReturnedUnchanged) {
  TempDir dir;
  Peer refusing(dir.File("refusing.sock"));
  refusing.Bind(/*listening=*/false);
  std::ofstream(dir.File("plain"));
  struct Case {
    std::string path;
    int err;
  } cases[] = {
      {dir.File("never.sock"), ENOENT},       // retried until the deadline, then the last error
      {refusing.Path(), ECONNREFUSED},        // retried as well
      {dir.File("plain") + "/q.sock", ENOTDIR},  // returned at once
  };
  for (const auto& c : cases) {
    auto q = QMP::New(c.path, {::getpid()}, nullptr, 300ms);
    ASSERT_FALSE(q) << c.path;
    EXPECT_EQ(q.error().Text(), "connect " + c.path + ": " + base::ErrnoText(c.err));
    EXPECT_TRUE(q.error().HasErrno(c.err));
  }
}

// A socket served by a process other than QEMU (a stale socket that another process took) is
// refused before a line is written to it, and tried again until the connect phase ends.
TEST(QmpConnect, PeerOtherThanQemuIsRefusedUnwritten) {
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
  auto q = QMP::New(peer.Path(), {qemu}, nullptr, 300ms);
  done = true;
  other.join();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(),
            "connect " + peer.Path() + ": the peer is process " + std::to_string(::getpid()) + ", not QEMU (pid 1)");
  EXPECT_GE(tries, 2);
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
      {"garbage before the greeting", [](Peer& p) { p.Write("{\"QMP\": 5}\n"); },
       "json: cannot decode number into member \"QMP\" of type object"},
      {"no greeting", [](Peer&) {}, "qmp: init timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Peer peer(dir.File("q.sock"));
    peer.Bind();
    std::thread qemu([&] {
      peer.Accept();
      c.script(peer);
    });
    auto errs = std::make_shared<ErrorChannel>(8);
    auto q = QMP::New(peer.Path(), {::getpid()}, errs, c.want == "qmp: init timeout" ? 300ms : 10s);
    qemu.join();
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Text(), c.want);
    // The failure ended the wait; it was not also passed on as a background error.
    EXPECT_FALSE(errs->TryReceive());
  }
}

TEST(QmpSession, WireFormatOfCommandsAndReturns) {
  Session s;
  ASSERT_TRUE(s.q);
  struct Case {
    json args;
    std::string line;
    json ret;
    std::string raw;
  } cases[] = {
      {json{{"zeta", 1}, {"alpha", "<a&b>"}, {"mid", {{"b", true}, {"a", nullptr}}}},
       R"({"execute":"cmd","arguments":{"alpha":"\u003ca\u0026b\u003e","mid":{"a":null,"b":true},"zeta":1},"id":2})",
       json::object(), "{}"},
      {json::object(), R"({"execute":"cmd","id":3})", nullptr, "null"},
      {nullptr, R"({"execute":"cmd","id":4})", json{{"a", json::array({1, 2.5, "x<"})}, {"b", json::object()}},
       R"({"a":[1,2.5,"x<"],"b":{}})"},
  };
  for (const auto& c : cases) {
    auto r = runAsync(s.q, "cmd", c.args);
    EXPECT_EQ(s.peer.ReadLine().value_or(""), c.line);
    s.peer.Send({{"return", c.ret}, {"id", json::parse(c.line)["id"]}});
    auto got = r.get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.raw);
  }
}

TEST(QmpSession, ReturnValueIsTheRawTextAsReceived) {
  Session s;
  ASSERT_TRUE(s.q);
  // Keys out of order, numbers in forms a re-encoding would change, escapes and blanks: the caller
  // gets exactly the bytes QEMU sent for "return"; a repeated member counts as its last value.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"return": {"zeta": 1.50, "alpha": [1E3, -0.0, 1e-7]}, "id": ID})",
       R"({"zeta": 1.50, "alpha": [1E3, -0.0, 1e-7]})"},
      {R"({ "id" : ID , "return" : "a\u0041\"}]" })", R"("a\u0041\"}]")"},
      {R"({"return": 1, "ret\u0075rn": {"x" : [ ]}, "id": ID})", R"({"x" : [ ]})"},
      {R"({"return":null,"id":ID})", "null"},
  };
  for (const auto& [reply, raw] : cases) {
    auto r = runAsync(s.q, "query-x", nullptr);
    json cmd = s.peer.ReadCommand();
    std::string line = reply;
    line.replace(line.find("ID"), 2, cmd["id"].dump());
    s.peer.Write(line + "\n");
    auto got = r.get();
    ASSERT_TRUE(got) << got.error().Text() << " for " << reply;
    EXPECT_EQ(*got, raw) << reply;
  }
  EXPECT_FALSE(s.errs->TryReceive());
}

TEST(QmpSession, ErrorRepliesAndUnknownIds) {
  Session s;
  ASSERT_TRUE(s.q);
  auto r = runAsync(s.q, "device_del", {{"id", "nope"}});
  json cmd = s.peer.ReadCommand();
  // A reply for an id nobody waits for is dropped; one with both "error" and "return" is an
  // error reply.
  s.peer.Write(R"({"return": {}, "id": 99})"
               "\n"
               R"({"error": {"class": "GenericError", "desc": "Device not found"}, "return": {}, "id": )" +
               cmd["id"].dump() + "}\n");
  auto got = r.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "qmp: GenericError: Device not found");
  ASSERT_EQ(got.error().Causes().size(), 1u);
  EXPECT_EQ(got.error().Causes()[0].Text(), "Device not found");
  EXPECT_FALSE(s.errs->TryReceive());
}

TEST(QmpSession, FramingAcrossWrites) {
  Session s;
  ASSERT_TRUE(s.q);
  auto seen = std::make_shared<base::Channel<EventData>>(8);
  s.q->AddEventListener("STOP", [seen](QMP&, const EventData& ev) {
    seen->Send(ev);
    return base::Status{};
  });
  auto a = runAsync(s.q, "a");
  auto ida = s.peer.ReadCommand()["id"];
  auto b = runAsync(s.q, "b");
  auto idb = s.peer.ReadCommand()["id"];

  // Two replies and an event in one write, the second reply ending in CR LF; then an event
  // split over three writes.
  s.peer.Write(R"({"return": 2, "id": )" + idb.dump() + "}\r\n" +
               R"({"event": "STOP", "data": {"n": 1}})" "\n" +
               R"({"return": 1, "id": )" + ida.dump() + "}\n");
  EXPECT_EQ(b.get().value_or("?"), "2");
  EXPECT_EQ(a.get().value_or("?"), "1");
  s.peer.Write(R"({"event": "ST)");
  s.peer.Write(R"(OP", "data": {"n")");
  s.peer.Write(": 2}}\n");
  std::set<int> ns;
  for (int i = 0; i < 2; i++) {
    auto ev = seen->ReceiveUntil(base::Clock::now() + kPatience);
    ASSERT_TRUE(ev);
    ns.insert(ev->data.value("n", 0));
  }
  EXPECT_EQ(ns, (std::set<int>{1, 2}));

  // A last line without a line feed still counts at the end of the stream.
  s.peer.Write(R"({"event": "STOP", "data": {"n": 3}})");
  s.peer.Hangup();
  auto last = seen->ReceiveUntil(base::Clock::now() + kPatience);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data.value("n", 0), 3);
  // An orderly end of stream reports nothing.
  EXPECT_FALSE(s.NextError(200ms));
}

TEST(QmpSession, UndecodableLinesAreReportedAndReadingGoesOn) {
  Session s;
  ASSERT_TRUE(s.q);
  auto r = runAsync(s.q, "a");
  auto id = s.peer.ReadCommand()["id"];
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
  std::string all;
  for (const auto& l : bad) all += l + "\n";
  // Lines that are none of reply, greeting or event are ignored without a report.
  all += R"({"something": "else"})" "\n" R"({"event": ""})" "\n";
  s.peer.Write(all);
  s.peer.Send({{"return", "ok"}, {"id", id}});
  EXPECT_EQ(r.get().value_or("?"), R"("ok")");
  for (const auto& l : bad) {
    auto e = s.NextError();
    ASSERT_TRUE(e) << l;
    EXPECT_FALSE(e->Text().empty());
  }
  EXPECT_FALSE(s.errs->TryReceive());
}

TEST(QmpSession, LineLengthLimit) {
  Session s(2s);
  ASSERT_TRUE(s.q);
  // A reply padded to exactly 65,536 bytes with its line feed is read.
  auto r = runAsync(s.q, "a");
  auto id = s.peer.ReadCommand()["id"].dump();
  std::string head = R"({"return": {}, "id": )" + id + R"(, "pad": ")";
  std::string fits = head + std::string(65536 - head.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(fits.size(), 65536u);
  s.peer.Write(fits);
  EXPECT_TRUE(r.get());

  // One byte more is reported and ends the reading: the reply after it never arrives.
  auto r2 = runAsync(s.q, "b");
  auto id2 = s.peer.ReadCommand()["id"].dump();
  std::string open = R"({"event": "X", "pad": ")";
  std::string tooLong = open + std::string(65537 - open.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(tooLong.size(), 65537u);
  s.peer.Write(tooLong + R"({"return": {}, "id": )" + id2 + "}\n");
  auto e = s.NextError();
  ASSERT_TRUE(e);
  EXPECT_THAT(e->Text(), HasSubstr("line longer than 65536 bytes"));
  auto got = r2.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "qmp: command timeout");
}

TEST(QmpSession, NestingDeeperThanQemuWritesIsRefused) {
  // A decoded value is copied one stack frame per level: an event nested 30,000 levels deep, a
  // line within the length limit, overflowed the reading thread's stack under AddressSanitizer.
  // Lines nested deeper than QEMU's own limit of 1,024 levels are reported and not decoded.
  Session s;
  ASSERT_TRUE(s.q);
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  s.peer.Write(R"({"event": "BLOCK_JOB_COMPLETED", "data": {"device": "drive0", "a": )" + nest(30000) + "}}\n");
  auto e = s.NextError();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "json: nesting deeper than 1024 levels");

  // The reading goes on; a reply nested 1,024 levels deep, brackets in strings not counted, is read.
  auto r = runAsync(s.q, "a");
  auto id = s.peer.ReadCommand()["id"].dump();
  const std::string ret = R"({"s": ")" + std::string(2000, '[') + R"(", "a": )" + nest(1022) + "}";
  s.peer.Write(R"({"id": )" + id + R"(, "return": )" + ret + "}\n");
  EXPECT_EQ(r.get().value_or("?"), ret);
  EXPECT_FALSE(s.errs->TryReceive());
}

TEST(QmpSession, ConcurrentCommandsGetUniqueIdsAndWholeLines) {
  Session s;
  ASSERT_TRUE(s.q);
  constexpr int kThreads = 4, kEach = 100;
  std::thread qemu([&] {
    std::set<uint64_t> ids;
    std::vector<json> batch;
    for (int i = 0; i < kThreads * kEach; i++) {
      auto line = s.peer.ReadLine();
      ASSERT_TRUE(line);
      json cmd = json::parse(*line, nullptr, /*allow_exceptions=*/false);
      ASSERT_TRUE(cmd.is_object()) << *line;
      ASSERT_TRUE(ids.insert(cmd["id"].get<uint64_t>()).second) << "id used twice: " << *line;
      batch.push_back(cmd);
      if (!s.peer.LineReady()) {
        std::string out;  // replies to all lines read so far, in reverse order, in one write
        for (auto it = batch.rbegin(); it != batch.rend(); ++it)
          out += json{{"return", (*it)["arguments"]}, {"id", (*it)["id"]}}.dump() + "\n";
        s.peer.Write(out);
        batch.clear();
      }
    }
  });
  std::vector<std::thread> senders;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        json args = {{"t", t}, {"i", i}, {"text", std::string(100 * (i % 7), 'a' + t)}};
        auto r = s.q->SendCommand("echo", args);
        if (r && json::parse(*r) == args) ok++;
      }
    });
  }
  for (auto& th : senders) th.join();
  qemu.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
}

TEST(QmpSession, WriteDeadline) {
  Session s(1s);
  ASSERT_TRUE(s.q);
  // QEMU does not read: a line larger than the socket's buffers cannot be written in time.
  auto r = s.q->SendCommand("big", {{"blob", std::string(8 << 20, 'x')}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "write " + s.peer.Path() + ": i/o timeout");
}

TEST(QmpSession, CloseEndsReadingAndWaitingCommandsTimeOut) {
  Session s(2s);
  ASSERT_TRUE(s.q);
  auto r = runAsync(s.q, "slow");
  s.peer.ReadCommand();
  ASSERT_TRUE(s.q->Close());
  auto e = s.NextError();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "read " + s.peer.Path() + ": use of closed connection");
  auto got = r.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "qmp: command timeout");

  // After Close the write itself fails.
  auto after = s.q->SendCommand("late", nullptr);
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().Text(), StartsWith("write " + s.peer.Path() + ": "));
  EXPECT_TRUE(s.q->Close());
  EXPECT_TRUE(Close(nullptr));
}

// QEMU gone first (the guest powered off), then Close: the end of stream is QEMU's own and nothing
// is reported, whichever of the two the reading thread notices first.
TEST(QmpSession, CloseAfterQemuHungUpReportsNothing) {
  for (int i = 0; i < 30; ++i) {
    Session s;
    ASSERT_TRUE(s.q);
    s.peer.Hangup();
    ASSERT_TRUE(s.q->Close());
    auto e = s.NextError(std::chrono::milliseconds(20));
    EXPECT_FALSE(e) << "round " << i << ": " << e->Text();
  }
}

TEST(QmpSession, EventListeners) {
  Session s;
  ASSERT_TRUE(s.q);
  auto calls = std::make_shared<base::Channel<std::string>>(64);
  auto stamps = std::make_shared<base::Channel<EventData>>(64);
  auto record = [calls](std::string name) {
    return [calls, name](QMP&, const EventData&) {
      calls->Send(name);
      return base::Status{};
    };
  };
  EXPECT_FALSE(s.q->AddEventListener("RESET", record("first")));
  EXPECT_TRUE(s.q->AddEventListener("RESET", [calls](QMP&, const EventData&) -> base::Status {
    calls->Send("failing");
    return base::Fail("listener failed");
  }));
  EXPECT_TRUE(s.q->AddEventListener("RESET", record("first")));
  EXPECT_FALSE(s.q->AddEventListener("RESET2", nullptr));
  EXPECT_FALSE(s.q->AddEventListener("RESET2", record("second event")));
  s.q->AddEventListener("TIME", [stamps](QMP&, const EventData& ev) {
    stamps->Send(ev);
    return base::Status{};
  });

  // Listeners of one event run in registration order; an error is reported and the next
  // listener still runs. An event nobody listens to is dropped without a report.
  s.peer.Write("{\"event\": \"NOBODY\"}\n{\"event\": \"RESET\", \"data\": {}}\n");
  std::vector<std::string> order;
  for (int i = 0; i < 3; i++) order.push_back(calls->ReceiveUntil(base::Clock::now() + kPatience).value_or("-"));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "failing", "first"}));
  auto e = s.NextError();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "listener failed");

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
  std::map<int, system_clock::time_point> got;
  for (size_t i = 0; i <= std::size(cases); i++) {
    auto ev = stamps->ReceiveUntil(base::Clock::now() + kPatience);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->event, "TIME");
    got[ev->data.value("i", -1)] = ev->timestamp;
    if (!ev->data.contains("i")) {
      EXPECT_EQ(ev->data, json::object());
    }
  }
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(got[int(i)], cases[i].want) << cases[i].timestamp;
  EXPECT_FALSE(s.errs->TryReceive());
}

TEST(QmpSession, BackgroundErrorsWithoutChannelGoToStandardError) {
  Session s(10s, /*withErrs=*/false);
  ASSERT_TRUE(s.q);
  testing::internal::CaptureStderr();
  auto r = runAsync(s.q, "a");
  auto id = s.peer.ReadCommand()["id"];
  s.peer.Write("garbage\n" + json{{"return", 1}, {"id", id}}.dump() + "\n");
  r.get();  // the garbage line was handled before the reply
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, StartsWith("error: [json.exception.parse_error"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace vmkiln::qmp::test
