#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "peer.h"

namespace vmkiln::qmp::test {
namespace {

constexpr const char* kCommand =
    R"({"execute":"drive-backup","arguments":{"compress":false,"device":"drive0","format":"qcow2",)"
    R"("job-id":"drive0","sync":"full","target":"/backups/t\u0026x.qcow2"},"id":2})";

std::string event(const std::string& name, json data) { return json{{"event", name}, {"data", data}}.dump() + "\n"; }

json job(json extra, const char* device = "drive0") {
  json d = {{"device", device}, {"type", "backup"}};
  if (extra.is_object()) d.update(extra);
  return d;
}

// Channel that counts calls of a listener registered after blockStatusHandler: since the
// listeners of one event run one after another, each call proves blockStatusHandler returned.
std::shared_ptr<base::Channel<std::string>> watchReturns(QMP& q, std::vector<std::string> events) {
  auto ch = std::make_shared<base::Channel<std::string>>(64);
  for (const auto& e : events)
    q.AddEventListener(e, [ch, e](QMP&, const EventData&) {
      ch->Send(e);
      return base::Status{};
    });
  return ch;
}

TEST(DriveBackup, OutcomesOfBlockJobEvents) {
  struct Case {
    const char* name;
    std::string events;  // written in one go right after QEMU accepted the job
    std::string want;    // empty: success
    std::string orWant = "";  // the outcome when dispatch hands the events over in another order
  } cases[] = {
      {"completed", event("BLOCK_JOB_COMPLETED", job({{"offset", 1024}, {"len", 1024}, {"speed", 0}})), ""},
      {"write mismatch", event("BLOCK_JOB_COMPLETED", job({{"offset", 512}, {"len", 1024}})),
       "qmp: drive backup: write mismatch: 512 != 1024"},
      {"fractions truncated", event("BLOCK_JOB_COMPLETED", job({{"offset", 1024.9}, {"len", 1024.1}})), ""},
      {"completed with error",
       event("BLOCK_JOB_COMPLETED", job({{"offset", 1024}, {"len", 1024}, {"error", "No space left on device"}})),
       "qmp: drive backup: No space left on device"},
      {"completed without offset", event("BLOCK_JOB_COMPLETED", job({{"len", 1024}})), ""},
      // The job's end gives the cause of its error; dispatch may hand the end over first.
      {"job error, then its end with the cause",
       event("BLOCK_JOB_ERROR", {{"device", "drive0"}, {"operation", "write"}, {"action", "report"}}) +
           event("BLOCK_JOB_COMPLETED", job({{"offset", 512}, {"len", 1024}, {"error", "No space left on device"}})),
       "qmp: drive backup: job error: write - report: No space left on device",
       "qmp: drive backup: No space left on device"},
      {"cancelled, named by id only, without type", event("BLOCK_JOB_CANCELLED", {{"id", "drive0"}}),
       "qmp: drive backup: cancelled"},
      // Events that would decide differently if they were not ignored, before the deciding one;
      // dispatch may reorder them, so every case holds whatever the order.
      {"other job types, other jobs, ready and pending ignored",
       event("BLOCK_JOB_COMPLETED", job({{"type", "mirror"}, {"error", "mirror failed"}})) +
           event("BLOCK_JOB_CANCELLED", job({{"type", 5}})) +
           event("BLOCK_JOB_CANCELLED", job({}, "drive1")) + event("BLOCK_JOB_READY", job({})) +
           event("BLOCK_JOB_PENDING", {{"id", "drive0"}, {"type", "backup"}}) +
           event("BLOCK_JOB_COMPLETED", job({{"error", "boom"}})),
       "qmp: drive backup: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_TRUE(s.q);
    auto r = std::async(std::launch::async,
                        [&] { return s.jobs->DriveBackup(*s.q, "drive0", "/backups/t&x.qcow2", 10s); });
    EXPECT_EQ(s.peer.ReadLine().value_or(""), kCommand);
    s.peer.Write(R"({"return": {}, "id": 2})" "\n" + c.events);
    auto got = r.get();
    if (c.want.empty())
      EXPECT_TRUE(got) << got.error().Text();
    else if (c.orWant.empty())
      EXPECT_EQ(got ? "no error" : got.error().Text(), c.want);
    else
      EXPECT_THAT(got ? "no error" : got.error().Text(), testing::AnyOf(c.want, c.orWant));
  }
}

// A job that is given up (its time limit passed, or the stop event was set) is cancelled, and its
// end awaited: QEMU then takes the same job id again. A cancel QEMU refuses (the job ended just
// before) still awaits that end.
TEST(DriveBackup, GivenUpJobIsCancelledAndItsEndAwaited) {
  struct Case {
    const char* name;
    bool stop;             // set the stop event instead of letting the time limit pass
    bool cancelRefused;    // QEMU answers the cancel with an error
    const char* end;       // the event that ends the job
    std::string want;
  } cases[] = {
      {"time limit", false, false, "BLOCK_JOB_CANCELLED", "qmp: drive backup: timeout"},
      {"stopped", true, false, "BLOCK_JOB_CANCELLED", "qmp: drive backup: stopped"},
      {"ended as the cancel came", false, true, "BLOCK_JOB_COMPLETED", "qmp: drive backup: timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_TRUE(s.q);
    base::Event stop;
    auto r = std::async(std::launch::async, [&] {
      return s.jobs->DriveBackup(*s.q, "drive0", "/t.qcow2", c.stop ? Duration(kPatience) : Duration(200ms), &stop);
    });
    json cmd = s.peer.ReadCommand();
    s.peer.Send({{"return", json::object()}, {"id", cmd["id"]}});
    if (c.stop) stop.Set();
    json cancel = s.peer.ReadCommand();
    EXPECT_EQ(cancel.value("execute", ""), "block-job-cancel");
    EXPECT_EQ(cancel["arguments"], (json{{"device", "drive0"}}));
    if (c.cancelRefused)
      s.peer.Send({{"error", {{"class", "DeviceNotActive"}, {"desc", "No active block job on device 'drive0'"}}},
                   {"id", cancel["id"]}});
    else
      s.peer.Send({{"return", json::object()}, {"id", cancel["id"]}});
    s.peer.Write(event(c.end, job({{"offset", 0}, {"len", 1024}})));
    auto got = r.get();
    EXPECT_EQ(got ? "no error" : got.error().Text(), c.want);

    // The next job of the drive is a new one.
    auto next = std::async(std::launch::async, [&] { return s.jobs->DriveBackup(*s.q, "drive0", "/t.qcow2", 10s); });
    json again = s.peer.ReadCommand();
    EXPECT_EQ(again.value("execute", ""), "drive-backup");
    s.peer.Write(json{{"return", json::object()}, {"id", again["id"]}}.dump() + "\n" +
                 event("BLOCK_JOB_COMPLETED", job({{"offset", 1024}, {"len", 1024}})));
    auto done = next.get();
    EXPECT_TRUE(done) << done.error().Text();
  }
}

// The end of the connection (QEMU killed during a copy) ends the wait at once.
TEST(DriveBackup, EndOfTheConnectionEndsTheWait) {
  Session s;
  ASSERT_TRUE(s.q);
  auto r = std::async(std::launch::async, [&] { return s.jobs->DriveBackup(*s.q, "drive0", "/t.qcow2", kPatience); });
  json cmd = s.peer.ReadCommand();
  s.peer.Send({{"return", json::object()}, {"id", cmd["id"]}});
  s.peer.Hangup();
  auto got = r.get();
  EXPECT_EQ(got ? "no error" : got.error().Text(), "qmp: drive backup: the connection to QEMU has ended");
}

TEST(DriveBackup, RejectedJobReturnsAtOnceAndLeavesNoWaiter) {
  Session s;
  ASSERT_TRUE(s.q);
  auto returned = watchReturns(*s.q, {"BLOCK_JOB_COMPLETED"});
  auto r = std::async(std::launch::async, [&] { return s.jobs->DriveBackup(*s.q, "nope", "/t.qcow2", 10s); });
  json cmd = s.peer.ReadCommand();
  s.peer.Send({{"error", {{"class", "GenericError"}, {"desc", "Cannot find device='nope' nor node-name='nope'"}}},
               {"id", cmd["id"]}});
  auto got = r.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "qmp: GenericError: Cannot find device='nope' nor node-name='nope'");
  s.peer.Write(event("BLOCK_JOB_COMPLETED", job({}, "nope")));
  EXPECT_TRUE(returned->ReceiveUntil(base::Clock::now() + kPatience));
}

TEST(DriveBackup, TimerStartsWhenQemuAcceptsTheJob) {
  Session s;
  ASSERT_TRUE(s.q);
  auto r = std::async(std::launch::async, [&] { return s.jobs->DriveBackup(*s.q, "drive0", "/t.qcow2", 2s); });
  json cmd = s.peer.ReadCommand();
  std::this_thread::sleep_for(2500ms);  // longer than the job's limit
  s.peer.Write(json{{"return", json::object()}, {"id", cmd["id"]}}.dump() + "\n" +
               event("BLOCK_JOB_COMPLETED", job({})));
  auto got = r.get();
  EXPECT_TRUE(got) << got.error().Text();
}

TEST(DriveBackup, EventsNobodyTakesDoNotKeepDispatchBlocked) {
  Session s;
  ASSERT_TRUE(s.q);
  auto returned = watchReturns(*s.q, {"BLOCK_JOB_COMPLETED", "BLOCK_JOB_CANCELLED"});
  // Two deciding events at once: one decides, the other's hand-over is released when the
  // waiter is withdrawn.
  auto r = std::async(std::launch::async, [&] { return s.jobs->DriveBackup(*s.q, "drive0", "/t.qcow2", 10s); });
  json cmd = s.peer.ReadCommand();
  s.peer.Write(json{{"return", json::object()}, {"id", cmd["id"]}}.dump() + "\n" +
               event("BLOCK_JOB_COMPLETED", job({})) + event("BLOCK_JOB_CANCELLED", job({})));
  auto got = r.get();
  EXPECT_TRUE(!got ? got.error().Text() == "qmp: drive backup: cancelled" : true);

  // A job that timed out: its later event finds no waiter.
  auto late = std::async(std::launch::async, [&] { return s.jobs->DriveBackup(*s.q, "drive1", "/t1.qcow2", 200ms); });
  json cmd2 = s.peer.ReadCommand();
  s.peer.Send({{"return", json::object()}, {"id", cmd2["id"]}});
  json cancel = s.peer.ReadCommand();
  s.peer.Write(json{{"return", json::object()}, {"id", cancel["id"]}}.dump() + "\n" +
               event("BLOCK_JOB_CANCELLED", job({}, "drive1")));
  auto timedOut = late.get();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Text(), "qmp: drive backup: timeout");
  s.peer.Write(event("BLOCK_JOB_COMPLETED", job({}, "drive1")));
  for (int i = 0; i < 4; i++) EXPECT_TRUE(returned->ReceiveUntil(base::Clock::now() + kPatience)) << i;
}

}  // namespace
}  // namespace vmkiln::qmp::test
