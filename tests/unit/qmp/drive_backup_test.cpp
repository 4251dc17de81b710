#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

std::string accepted(const json& cmd) { return json{{"return", json::object()}, {"id", cmd["id"]}}.dump() + "\n"; }

std::string outcome(const base::Status& st) { return st ? "no error" : st.error().Text(); }

// A listener that sets `f`: QEMU's side sets it at a point of its script with an event.
EventHandler sets(base::loop::Flag& f) {
  return [&f](QMP&, const EventData&) {
    f.Set();
    return base::Status{};
  };
}

TEST(DriveBackup, OutcomesOfBlockJobEvents) {
  struct Case {
    const char* name;
    std::string events;  // written in one go right after QEMU accepted the job
    std::string want;    // empty: success
  } cases[] = {
      {"completed", event("BLOCK_JOB_COMPLETED", job({{"offset", 1024}, {"len", 1024}, {"speed", 0}})), ""},
      {"write mismatch", event("BLOCK_JOB_COMPLETED", job({{"offset", 512}, {"len", 1024}})),
       "qmp: drive backup: write mismatch: 512 != 1024"},
      {"fractions truncated", event("BLOCK_JOB_COMPLETED", job({{"offset", 1024.9}, {"len", 1024.1}})), ""},
      {"completed with error",
       event("BLOCK_JOB_COMPLETED", job({{"offset", 1024}, {"len", 1024}, {"error", "No space left on device"}})),
       "qmp: drive backup: No space left on device"},
      {"completed without offset", event("BLOCK_JOB_COMPLETED", job({{"len", 1024}})), ""},
      // The job's end gives the cause of its error.
      {"job error, then its end with the cause",
       event("BLOCK_JOB_ERROR", {{"device", "drive0"}, {"operation", "write"}, {"action", "report"}}) +
           event("BLOCK_JOB_COMPLETED", job({{"offset", 512}, {"len", 1024}, {"error", "No space left on device"}})),
       "qmp: drive backup: job error: write - report: No space left on device"},
      {"job error, then its cancelled end",
       event("BLOCK_JOB_ERROR", {{"device", "drive0"}, {"action", 7}}) + event("BLOCK_JOB_CANCELLED", job({})),
       "qmp: drive backup: job error: unknown - 7"},
      {"cancelled, named by id only, without type", event("BLOCK_JOB_CANCELLED", {{"id", "drive0"}}),
       "qmp: drive backup: cancelled"},
      // Events that would decide differently if they were not ignored, before the deciding one.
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
    auto got = s.WithPeer(
        [&](Peer& p) {
          EXPECT_EQ(p.ReadLine().value_or(""), kCommand);
          p.Write(R"({"return": {}, "id": 2})" "\n" + c.events);
        },
        s.jobs->DriveBackup(*s.q, "drive0", "/backups/t&x.qcow2", 10s));
    EXPECT_EQ(outcome(got), c.want.empty() ? "no error" : c.want);
  }
}

// A job that is given up (its time limit passed, or the stop flag was set) is cancelled, and its
// end awaited: QEMU then takes the same job id again. A cancel QEMU refuses (the job ended just
// before) still awaits that end.
TEST(DriveBackup, GivenUpJobIsCancelledAndItsEndAwaited) {
  struct Case {
    const char* name;
    bool stop;           // set the stop flag instead of letting the time limit pass
    bool cancelRefused;  // QEMU answers the cancel with an error
    const char* end;     // the event that ends the job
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
    base::loop::Flag stop(s.loop.Executor());
    s.q->AddEventListener("TEST_STOP", sets(stop));
    auto got = s.WithPeer(
        [&](Peer& p) {
          json cmd = p.ReadCommand();
          p.Write(accepted(cmd) + (c.stop ? json{{"event", "TEST_STOP"}}.dump() + "\n" : ""));
          json cancel = p.ReadCommand();
          EXPECT_EQ(cancel.value("execute", ""), "block-job-cancel");
          EXPECT_EQ(cancel["arguments"], (json{{"device", "drive0"}}));
          if (c.cancelRefused)
            p.Send({{"error", {{"class", "DeviceNotActive"}, {"desc", "No active block job on device 'drive0'"}}},
                    {"id", cancel["id"]}});
          else
            p.Send({{"return", json::object()}, {"id", cancel["id"]}});
          p.Write(event(c.end, job({{"offset", 0}, {"len", 1024}})));
        },
        s.jobs->DriveBackup(*s.q, "drive0", "/t.qcow2", c.stop ? Duration(kPatience) : Duration(200ms), &stop));
    EXPECT_EQ(outcome(got), c.want);

    // The next job of the drive is a new one.
    auto done = s.WithPeer(
        [](Peer& p) {
          json again = p.ReadCommand();
          EXPECT_EQ(again.value("execute", ""), "drive-backup");
          p.Write(accepted(again) + event("BLOCK_JOB_COMPLETED", job({{"offset", 1024}, {"len", 1024}})));
        },
        s.jobs->DriveBackup(*s.q, "drive0", "/t.qcow2", 10s));
    EXPECT_EQ(outcome(done), "no error");
  }
}

// A stop flag set before the call lets no job start.
TEST(DriveBackup, StoppedBeforeTheStartStartsNoJob) {
  Session s;
  ASSERT_TRUE(s.q);
  base::loop::Flag stop(s.loop.Executor());
  stop.Set();
  auto got = s.loop.Run(s.jobs->DriveBackup(*s.q, "drive0", "/t.qcow2", 10s, &stop));
  EXPECT_EQ(outcome(got), "qmp: drive backup: stopped");
  EXPECT_FALSE(s.peer.LineReady());
}

// The end of the connection (QEMU killed during a copy) ends the wait at once.
TEST(DriveBackup, EndOfTheConnectionEndsTheWait) {
  Session s;
  ASSERT_TRUE(s.q);
  auto got = s.WithPeer(
      [](Peer& p) {
        p.Write(accepted(p.ReadCommand()));
        p.Hangup();
      },
      s.jobs->DriveBackup(*s.q, "drive0", "/t.qcow2", kPatience));
  EXPECT_EQ(outcome(got), "qmp: drive backup: the connection to QEMU has ended");
}

TEST(DriveBackup, RejectedJobReturnsAtOnce) {
  Session s;
  ASSERT_TRUE(s.q);
  int completed = 0;
  s.q->AddEventListener("BLOCK_JOB_COMPLETED", [&completed](QMP&, const EventData&) {
    completed++;
    return base::Status{};
  });
  auto got = s.WithPeer(
      [](Peer& p) {
        json cmd = p.ReadCommand();
        p.Send({{"error", {{"class", "GenericError"}, {"desc", "Cannot find device='nope' nor node-name='nope'"}}},
                {"id", cmd["id"]}});
      },
      s.jobs->DriveBackup(*s.q, "nope", "/t.qcow2", 10s));
  EXPECT_EQ(outcome(got), "qmp: GenericError: Cannot find device='nope' nor node-name='nope'");
  // Its waiter is gone: an event for the job finds nobody.
  s.peer.Write(event("BLOCK_JOB_COMPLETED", job({}, "nope")));
  s.loop.Until([&] { return completed == 1; });
}

TEST(DriveBackup, TimerStartsWhenQemuAcceptsTheJob) {
  Session s;
  ASSERT_TRUE(s.q);
  auto got = s.WithPeer(
      [](Peer& p) {
        json cmd = p.ReadCommand();
        std::this_thread::sleep_for(2500ms);  // longer than the job's limit
        p.Write(accepted(cmd) + event("BLOCK_JOB_COMPLETED", job({})));
      },
      s.jobs->DriveBackup(*s.q, "drive0", "/t.qcow2", 2s));
  EXPECT_EQ(outcome(got), "no error");
}

// Events for a job nobody waits for (any more) are dropped: the second deciding event of a job,
// the late end of a job that timed out, the events of a job whose wait lost an alternative.
TEST(DriveBackup, EventsNobodyWaitsForAreDropped) {
  Session s;
  ASSERT_TRUE(s.q);
  int seen = 0;
  for (const char* e : {"BLOCK_JOB_COMPLETED", "BLOCK_JOB_CANCELLED"})
    s.q->AddEventListener(e, [&seen](QMP&, const EventData&) {
      seen++;
      return base::Status{};
    });
  auto first = s.WithPeer(
      [](Peer& p) {
        p.Write(accepted(p.ReadCommand()) + event("BLOCK_JOB_COMPLETED", job({})) +
                event("BLOCK_JOB_CANCELLED", job({})));
      },
      s.jobs->DriveBackup(*s.q, "drive0", "/t.qcow2", 10s));
  EXPECT_EQ(outcome(first), "no error");

  auto late = s.WithPeer(
      [](Peer& p) {
        p.Write(accepted(p.ReadCommand()));
        json cancel = p.ReadCommand();
        p.Write(accepted(cancel) + event("BLOCK_JOB_CANCELLED", job({}, "drive1")));
      },
      s.jobs->DriveBackup(*s.q, "drive1", "/t1.qcow2", 200ms));
  EXPECT_EQ(outcome(late), "qmp: drive backup: timeout");
  s.peer.Write(event("BLOCK_JOB_COMPLETED", job({}, "drive1")));

  base::loop::Flag giveUp(s.loop.Executor());
  s.q->AddEventListener("GIVE_UP", sets(giveUp));
  auto raced = s.WithPeer(
      [](Peer& p) { p.Write(accepted(p.ReadCommand()) + json{{"event", "GIVE_UP"}}.dump() + "\n"); },
      LosesTo(s.jobs->DriveBackup(*s.q, "drive2", "/t2.qcow2", kPatience), giveUp));
  EXPECT_TRUE(raced);
  s.peer.Write(event("BLOCK_JOB_COMPLETED", job({}, "drive2")));
  s.loop.Until([&] { return seen == 5; });

  // The drive's next job is waited for as usual.
  auto next = s.WithPeer(
      [](Peer& p) { p.Write(accepted(p.ReadCommand()) + event("BLOCK_JOB_COMPLETED", job({}, "drive2"))); },
      s.jobs->DriveBackup(*s.q, "drive2", "/t2.qcow2", 10s));
  EXPECT_EQ(outcome(next), "no error");
  EXPECT_THAT(s.Warnings(), testing::ElementsAre());
}

std::vector<std::string> outcomes(const std::vector<base::Status>& all) {
  std::vector<std::string> out;
  for (const auto& st : all) out.push_back(outcome(st));
  return out;
}

std::vector<BackupJob> twoJobs() {
  std::vector<BackupJob> jobs(2);
  jobs[0].device = "drive0";
  jobs[0].target = "/b/0.qcow2";
  jobs[1].device = "drive2";
  jobs[1].target = "/b/2.qcow2";
  jobs[1].add = NewBitmap{"vmkiln-c0ffee00-0", true};
  return jobs;
}

// Copies of several drives start in one transaction, from one instant, and each is awaited; once
// one has failed, the others are cancelled and their ends awaited; a refused transaction is every
// copy's outcome.
TEST(Backups, SeveralDrivesFromOneInstant) {
  {
    Session s;
    ASSERT_TRUE(s.q);
    auto got = s.WithPeer(
        [](Peer& p) {
          json cmd = p.ReadCommand();
          EXPECT_EQ(cmd.value("execute", ""), "transaction");
          std::vector<std::string> actions;
          for (const auto& a : cmd["arguments"]["actions"]) actions.push_back(a["type"].get<std::string>());
          EXPECT_THAT(actions, testing::ElementsAre("drive-backup", "block-dirty-bitmap-add", "drive-backup"));
          // Their ends come in any order.
          p.Write(accepted(cmd) + event("BLOCK_JOB_COMPLETED", job({}, "drive2")) +
                  event("BLOCK_JOB_COMPLETED", job({}, "drive0")));
        },
        s.jobs->Backups(*s.q, twoJobs(), 10s));
    EXPECT_THAT(outcomes(got), testing::ElementsAre("no error", "no error"));
  }
  {
    Session s;
    ASSERT_TRUE(s.q);
    auto got = s.WithPeer(
        [](Peer& p) {
          p.Write(accepted(p.ReadCommand()) + event("BLOCK_JOB_COMPLETED", job({{"error", "No space left on device"}}, "drive2")));
          json cancel = p.ReadCommand();
          EXPECT_EQ(cancel.value("execute", ""), "block-job-cancel");
          EXPECT_EQ(cancel["arguments"], (json{{"device", "drive0"}}));
          p.Send({{"return", json::object()}, {"id", cancel["id"]}});
          p.Write(event("BLOCK_JOB_CANCELLED", job({}, "drive0")));
        },
        s.jobs->Backups(*s.q, twoJobs(), 10s));
    EXPECT_THAT(outcomes(got), testing::ElementsAre("qmp: drive backup: cancelled with the other drives' copies",
                                                    "qmp: drive backup: No space left on device"));
  }
  {
    Session s;
    ASSERT_TRUE(s.q);
    bool started = false;
    auto got = s.WithPeer(
        [](Peer& p) {
          json cmd = p.ReadCommand();
          p.Send({{"error", {{"class", "GenericError"}, {"desc", "Bitmap already exists: vmkiln-c0ffee00-0"}}},
                  {"id", cmd["id"]}});
        },
        s.jobs->Backups(*s.q, twoJobs(), 10s, nullptr, &started));
    EXPECT_THAT(outcomes(got), testing::Each("qmp: GenericError: Bitmap already exists: vmkiln-c0ffee00-0"));
    EXPECT_FALSE(started);
  }
}

// The command that starts a copy: the spec's drive-backup for a whole drive; a transaction when the
// copy makes a bitmap, so that no write falls between the copy's instant and the bitmap's; the
// increment copies from its bitmap and leaves it as it is.
TEST(BackupCommand, DriveBackupOrATransactionWithTheBitmap) {
  BackupJob whole;
  whole.device = "drive1";
  whole.target = "/b/t.qcow2";
  const json copy = {{"compress", false}, {"device", "drive1"}, {"format", "qcow2"},
                     {"job-id", "drive1"}, {"sync", "full"},     {"target", "/b/t.qcow2"}};
  EXPECT_EQ(BackupCommand({whole}), std::make_pair(std::string("drive-backup"), copy));

  BackupJob full = whole;
  full.add = NewBitmap{"vmkiln-c0ffee00-0", true};
  EXPECT_EQ(BackupCommand({full}).first, "transaction");
  EXPECT_EQ(BackupCommand({full}).second,
            json::parse(R"({"actions": [
              {"type": "block-dirty-bitmap-add", "data": {"node": "drive1", "name": "vmkiln-c0ffee00-0", "persistent": true}},
              {"type": "drive-backup", "data": )" + copy.dump() + "}]}"));

  BackupJob increment = full;
  increment.bitmap = "vmkiln-c0ffee00-0";
  increment.add = NewBitmap{"vmkiln-c0ffee00-1", false};
  increment.speed = 1048576;
  json copied = copy;
  copied.update({{"sync", "bitmap"}, {"bitmap", "vmkiln-c0ffee00-0"}, {"bitmap-mode", "never"}, {"speed", 1048576}});
  EXPECT_EQ(BackupCommand({increment}).second["actions"][1]["data"], copied);
  EXPECT_EQ(BackupCommand({increment}).second["actions"][0]["data"]["persistent"], false);
}

TEST(BlockNodes, NodesWithTheirDriversAndBitmaps) {
  const json reply = json::parse(R"([
    {"node-name": "drive0", "drv": "qcow2", "dirty-bitmaps": [
      {"name": "vmkiln-c0ffee00-2", "recording": true, "persistent": true, "busy": false, "granularity": 65536, "count": 131072},
      {"name": "old", "persistent": true, "inconsistent": true, "busy": true, "count": 0}]},
    {"node-name": "#block123", "drv": "file"},
    {"drv": "raw"},
    {"node-name": "drive1", "drv": "raw", "dirty-bitmaps": [{"recording": true}, {"name": 3}]}
  ])");
  const auto nodes = BlockNodesOf(reply);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->size(), 3u);
  EXPECT_EQ(nodes->at("drive0"), (BlockNode{"qcow2", {{"vmkiln-c0ffee00-2", true, false, false, 131072},
                                                       {"old", true, true, true, 0}}}));
  EXPECT_EQ(nodes->at("drive1"), (BlockNode{"raw", {}}));
  EXPECT_EQ(nodes->at("#block123"), (BlockNode{"file", {}}));
  EXPECT_FALSE(BlockNodesOf(json::object()));
}

}  // namespace
}  // namespace vmkiln::qmp::test
