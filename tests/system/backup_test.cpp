// Live backups on SIGUSR1 with the built launcher, real QEMU, a recording "backup" hook first on
// PATH and a recording HTTP server as the health-check endpoint.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "definition/names.h"
#include "support/child.h"
#include "support/http_recorder.h"
#include "support/netns.h"
#include "system/launcher.h"

namespace vmkiln::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
namespace fs = std::filesystem;

// The hook's arguments as its log line writes them.
std::string words(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// The health-check address carries a secret key in its path.
constexpr const char* kKey = "6f1c2a4e-secret";

// A hook that records its arguments, BACKUP_CD, its working directory and the other BACKUP_
// variables (one line each run), keeps a copy of the file it is given, writes to both output
// streams, and ends with the status in DIR/hook.status (0 when missing). While DIR/hold exists it waits before it ends.
const char* const kHook = R"HOOK(#!/bin/sh
echo "$1 $2 $3 BACKUP_CD=$BACKUP_CD PWD=$(pwd) $BACKUP_KIND/$BACKUP_SEQ/$BACKUP_CHAIN/$BACKUP_PARENT" >> DIR/hook.log
cp "$BACKUP_CD/$3" DIR/copies/$2.qcow2
echo "hook stdout for $2"
echo "hook stderr for $2" >&2
while [ -e DIR/hold ]; do sleep 0.05; done
exit $(cat DIR/hook.status 2>/dev/null || echo 0)
)HOOK";

class Backup : public testing::Test {
 protected:
  // Two disks with data; `backups` picks which are marked for backup. The guest stays paused: it
  // never writes to its disks.
  void start(const std::string& backups, const std::string& settings = "") {
    for (const char* disk : {"sys.qcow2", "data.qcow2"}) ASSERT_NO_FATAL_FAILURE(s.MakeDisk(disk, 1));
    fs::create_directories(s.Path("backups"));
    fs::permissions(s.Path("backups"), fs::perms::all);  // QEMU writes there as nobody
    fs::create_directories(s.Path("copies"));
    s.WriteProgram("backup", kHook);
    s.WriteDefinition(settings + R"(
enable-kvm: false
shutdown-timeout: 0
drives: [{file: sys.qcow2, format: qcow2, backup: )" + backups.substr(0, backups.find(',')) + R"(},
         {file: data.qcow2, format: qcow2, backup: )" + backups.substr(backups.find(',') + 1) + R"(}]
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}}]
backup-dir: DIR/backups
healthchecks-ping-url: )" + http.Url(std::string("/") + kKey + "/") + R"(
additional-args: [-S, -qmp, "unix:DIR/mon.sock,server,nowait", -pidfile, DIR/qemu.pid]
)");
    vmkiln =
        std::make_unique<Guest>(s, StartOptions{.env = {{"PATH", PathWith(s.Bin())}, {"BACKUP_CD", "/inherited"}, {"BACKUP_KIND", "inherited"}}});
    ASSERT_TRUE(vmkiln->Up());
  }

  // The launcher ends by SIGTERM; nothing of it is left.
  void stop() {
    vmkiln->Signal(SIGTERM);
    EXPECT_EQ(vmkiln->Finish().Text(), "exit status 143");
    EXPECT_THAT(vmkiln->err, Not(HasSubstr(kKey)));
    EXPECT_TRUE(ProcessGone(vmkiln->qemu));
    EXPECT_THAT(Qtaps(), IsEmpty());
  }

  std::vector<std::string> pings() const { return http.RequestLines(); }

  std::vector<std::string> hookRuns() const {
    std::vector<std::string> runs;
    std::ifstream in(s.Path("hook.log"));
    for (std::string l; std::getline(in, l);) runs.push_back(l);
    return runs;
  }

  HttpRecorder http;
  Scratch s;
  std::unique_ptr<Guest> vmkiln;
  const std::string key = std::string("/") + kKey;
};

TEST_F(Backup, MarkedDriveIsCopiedHandedToTheHookAndRemoved) {
  ASSERT_NO_FATAL_FAILURE(start("false,true", "backup-config: hooks.conf\n"));
  vmkiln->Signal(SIGUSR1);
  ASSERT_TRUE(http.WaitFor(2));

  const std::string name = definition::BackupName(s.name, 1);
  EXPECT_THAT(hookRuns(), ElementsAre(words(definition::BackupHookArgs(s.Path("hooks.conf"), name)) +
                                      " BACKUP_CD=" + s.Path("backups") + " PWD=" + fs::current_path().string() +
                                      " full/0//"));
  std::string out;
  EXPECT_EQ(test::Run({"qemu-img", "compare", "-U", "-q", s.Path("data.qcow2"), s.Path("copies/" + name + ".qcow2")},
                      &out),
            0)
      << out;
  EXPECT_THAT(Entries(s.Path("backups")), IsEmpty());
  EXPECT_THAT(pings(), ElementsAre("HEAD " + key + "/start", "POST " + key));
  const std::string body = http.Requests().at(1).body;
  EXPECT_THAT(body, HasSubstr("hook stdout for " + name + "\n"));
  EXPECT_THAT(body, HasSubstr("hook stderr for " + name + "\n"));
  stop();
  EXPECT_EQ(vmkiln->err, "");
}

TEST_F(Backup, FailingHookStopsTheRunKeepsItsFileAndIsReported) {
  ASSERT_NO_FATAL_FAILURE(start("true,true", "backup-config: /etc/hooks.conf\n"));
  std::ofstream(s.Path("hook.status")) << "1\n";
  vmkiln->Signal(SIGUSR1);
  ASSERT_TRUE(http.WaitFor(2));

  const std::string first = definition::BackupName(s.name, 0);
  ASSERT_EQ(hookRuns().size(), 1u);  // the second drive is not copied
  EXPECT_THAT(hookRuns()[0], testing::StartsWith(words(definition::BackupHookArgs("/etc/hooks.conf", first)) + " "));
  EXPECT_THAT(Entries(s.Path("backups")),
              ElementsAre(fs::path(definition::BackupFile(s.Path("backups"), first)).filename().string()));
  EXPECT_THAT(pings(), ElementsAre("HEAD " + key + "/start", "POST " + key + "/fail"));
  EXPECT_THAT(http.Requests().at(1).body, HasSubstr("hook stdout for " + first));
  // The run's outcome, naming the hook and the drive, is printed after its failure ping.
  const std::string warning = "warning: vm: backup hook for drive 1 (" + first + "): exit status 1\n";
  EXPECT_TRUE(vmkiln->WaitErr(warning));
  stop();
  EXPECT_EQ(vmkiln->err, warning);
}

// vmkiln --backup runs one backup now, prints the hook's output as it comes and ends with the
// run's result; the pings and the launcher's own lines are those of a SIGUSR1.
TEST_F(Backup, BackupCommandWaitsForTheRunAndReturnsItsResult) {
  ASSERT_NO_FATAL_FAILURE(start("false,true", "backup-config: hooks.conf\n"));
  const std::string name = definition::BackupName(s.name, 1);
  Child ok(VMKILN_BINARY, {"--backup", s.name});
  EXPECT_EQ(ok.Finish().Text(), "exit status 0");
  EXPECT_EQ(ok.Output(), "hook stdout for " + name + "\nhook stderr for " + name + "\n");
  EXPECT_THAT(pings(), ElementsAre("HEAD " + key + "/start", "POST " + key));
  EXPECT_THAT(hookRuns().size(), 1u);
  Child status(VMKILN_BINARY, {"--status", s.name});
  EXPECT_EQ(status.Finish().Text(), "exit status 0");
  EXPECT_THAT(status.Output(), testing::MatchesRegex("(.|\n)*\nlast backup: [-0-9]+ [:0-9]+ ok \\(full\\)\n(.|\n)*"));

  std::ofstream(s.Path("hook.status")) << "1\n";
  Child bad(VMKILN_BINARY, {"--backup", s.name});
  EXPECT_EQ(bad.Finish().Text(), "exit status 1");
  const std::string reason = "vm: backup hook for drive 2 (" + name + "): exit status 1";
  EXPECT_THAT(bad.Output(), testing::StartsWith("hook stdout for " + name + "\nhook stderr for " + name + "\n"));
  EXPECT_THAT(bad.Output(), testing::EndsWith(" " + reason + "\n"));
  EXPECT_THAT(pings(), ElementsAre("HEAD " + key + "/start", "POST " + key, "HEAD " + key + "/start", "POST " + key + "/fail"));
  Child json(VMKILN_BINARY, {"--status", "--json", s.name});
  EXPECT_EQ(json.Finish().Text(), "exit status 0");
  const auto last = nlohmann::json::parse(json.Output())["last-backup"];
  EXPECT_EQ(last["ok"], false);
  EXPECT_EQ(last["error"], reason);
  EXPECT_EQ(nlohmann::json::parse(json.Output())["warnings"], nlohmann::json::array({reason}));
  EXPECT_TRUE(vmkiln->WaitErr("warning: " + reason + "\n"));
  stop();
  EXPECT_EQ(vmkiln->err, "warning: " + reason + "\n");
  // The service manager hears of each run (shutdown-timeout 0: the stop's limits are the monitor's
  // 10 s for the request and again for the quit, the 5 s after SIGTERM and the 10 s a killed QEMU
  // is waited for).
  EXPECT_THAT(vmkiln->Notes(), ElementsAre("STATUS=preparing", "STATUS=starting QEMU", "READY=1", "STATUS=running",
                                           "STATUS=backup of drive 1 of 1", "STATUS=running",
                                           "STATUS=backup of drive 1 of 1", "STATUS=running", "STOPPING=1",
                                           "STATUS=powering down", "EXTEND_TIMEOUT_USEC=40000000",
                                           "STATUS=releasing", "EXTEND_TIMEOUT_USEC=15000000"));
}

// A client that goes while its backup runs takes nothing with it: the run completes and its
// outcome shows in --status.
TEST_F(Backup, ClientGoneInTheMiddleOfABackupLeavesTheRunToComplete) {
  ASSERT_NO_FATAL_FAILURE(start("false,true", "backup-config: hooks.conf\n"));
  std::ofstream(s.Path("hold")) << "";
  {
    Child client(VMKILN_BINARY, {"--backup", s.name});
    ASSERT_TRUE(client.WaitFor("hook stderr for"));
    Child status(VMKILN_BINARY, {"--status", s.name});
    EXPECT_EQ(status.Finish().Text(), "exit status 0");
    EXPECT_THAT(status.Output(), HasSubstr("state: backing up\n"));
    EXPECT_THAT(status.Output(), HasSubstr("backup: drive 1 of 1\n"));
    (void)client.Proc().Kill(SIGKILL);
    (void)client.Finish();
  }
  fs::remove(s.Path("hold"));
  ASSERT_TRUE(http.WaitFor(2));
  EXPECT_THAT(pings(), ElementsAre("HEAD " + key + "/start", "POST " + key));
  bool saved = false;
  for (int i = 0; i < 300 && !saved; ++i) {
    Child status(VMKILN_BINARY, {"--status", s.name});
    (void)status.Finish();
    saved = status.Output().find(" ok (full)\n") != std::string::npos && status.Output().find("state: running\n") != std::string::npos;
    if (!saved) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(saved);
  stop();
  EXPECT_EQ(vmkiln->err, "");
}

// Two clients asking at once are served in turn; a stop asked for during a backup ends it as
// SIGTERM does, and each client hears how its request ended.
TEST_F(Backup, RequestsDuringABackupWaitTheirTurnAndAStopEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(start("false,true", "backup-config: hooks.conf\n"));
  const std::string name = definition::BackupName(s.name, 1);
  std::ofstream(s.Path("hold")) << "";
  Child first(VMKILN_BINARY, {"--backup", s.name});
  ASSERT_TRUE(first.WaitFor("hook stderr for"));
  Child second(VMKILN_BINARY, {"--backup", s.name});
  Child reset(VMKILN_BINARY, {"--reset", s.name});
  fs::remove(s.Path("hold"));
  EXPECT_EQ(first.Finish().Text(), "exit status 0");
  EXPECT_EQ(second.Finish().Text(), "exit status 0");
  EXPECT_EQ(second.Output(), "hook stdout for " + name + "\nhook stderr for " + name + "\n");
  EXPECT_EQ(reset.Finish().Text(), "exit status 0");
  EXPECT_EQ(hookRuns().size(), 2u);

  std::ofstream(s.Path("hold")) << "";
  Child third(VMKILN_BINARY, {"--backup", s.name});
  ASSERT_TRUE(third.WaitFor("hook stderr for"));
  Child stopping(VMKILN_BINARY, {"--stop", s.name});
  EXPECT_EQ(third.Finish().Text(), "exit status 1");
  EXPECT_THAT(third.Output(), HasSubstr(" vm: backup hook for drive 2 (" + name + "): ended by the shutdown: signal: terminated\n"));
  EXPECT_EQ(stopping.Finish().Text(), "exit status 0");
  EXPECT_EQ(stopping.Output(), "quit at shutdown-timeout\n");
  EXPECT_EQ(vmkiln->Finish().Text(), "exit status 143");
  EXPECT_TRUE(ProcessGone(vmkiln->qemu));
  EXPECT_THAT(Qtaps(), IsEmpty());
  EXPECT_THAT(pings(), ElementsAre("HEAD " + key + "/start", "POST " + key, "HEAD " + key + "/start", "POST " + key,
                                   "HEAD " + key + "/start", "POST " + key + "/fail"));
}

TEST_F(Backup, WithoutConfigOnlyThePingsAreSent) {
  ASSERT_NO_FATAL_FAILURE(start("true,true"));
  http.Script(key + "/start", Reply::Answer(500));
  vmkiln->Signal(SIGUSR1);
  ASSERT_TRUE(http.WaitFor(2));
  EXPECT_THAT(pings(), ElementsAre("HEAD " + key + "/start", "HEAD " + key));
  EXPECT_THAT(hookRuns(), IsEmpty());
  Monitor mon(s.Path("mon.sock"));
  ASSERT_TRUE(mon.Ready());
  EXPECT_THAT(mon.Execute("query-jobs"), HasSubstr("\"return\": []"));
  stop();
  // The failed start ping is a warning that does not show the address.
  EXPECT_EQ(vmkiln->err, "warning: ping: http: 500 Internal Server Error\n");
}

TEST_F(Backup, SignalsDuringARunCauseExactlyOneMoreRun) {
  ASSERT_NO_FATAL_FAILURE(start("false,true", "backup-config: hooks.conf\n"));
  std::ofstream(s.Path("hold")).close();
  vmkiln->Signal(SIGUSR1);
  ASSERT_TRUE(WaitFileContains(s.Path("hook.log"), s.name, 1, std::chrono::seconds(60)));
  vmkiln->Signal(SIGUSR1);
  vmkiln->Signal(SIGUSR1);
  fs::remove(s.Path("hold"));
  ASSERT_TRUE(http.WaitFor(4));
  // Let a third run, if one were queued, start before the end.
  ASSERT_TRUE(WaitFileContains(s.Path("hook.log"), s.name, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop();
  EXPECT_EQ(hookRuns().size(), 2u);
  EXPECT_THAT(pings(), ElementsAre("HEAD " + key + "/start", "POST " + key, "HEAD " + key + "/start", "POST " + key));
}

// The sequence number at the start of a copy of a disk the tiny guest's `seq` loop writes to.
long sequenceIn(const std::string& copy, const std::string& scratch) {
  const std::string raw = scratch + ".raw";
  std::string out;
  EXPECT_EQ(test::Run({"qemu-img", "dd", "-f", "qcow2", "-O", "raw", "bs=512", "count=1", "if=" + copy, "of=" + raw}, &out), 0)
      << out;
  const std::string block = ReadFile(raw);
  fs::remove(raw);
  return std::strtol(block.c_str(), nullptr, 10);
}

// The booted tiny guest writes a sequence number to its two disks in turn, each write finished
// before the next: the copies of one run, started in one transaction, hold numbers at most one
// apart, the first disk's the higher. Each copy takes seconds (backup-speed), long enough for the
// guest to write hundreds of numbers: copies one after the other would be far apart.
TEST(BackupInstant, EveryDriveIsCopiedFromOneInstant) {
  HttpRecorder http;
  Scratch s;
  for (const char* disk : {"a.qcow2", "b.qcow2"}) ASSERT_NO_FATAL_FAILURE(s.MakeDisk(disk));
  fs::create_directories(s.Path("backups"));
  fs::permissions(s.Path("backups"), fs::perms::all);  // QEMU writes there as nobody
  fs::create_directories(s.Path("copies"));
  s.WriteProgram("backup", "#!/bin/sh\ncp \"$BACKUP_CD/$3\" DIR/copies/$2.qcow2\n");
  s.WriteDefinition(R"(
enable-kvm: false
ram: 256M
shutdown-timeout: 30
backup-speed: 8388608
drives: [{file: a.qcow2, format: qcow2, backup: true}, {file: b.qcow2, format: qcow2, backup: true}]
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}}]
backup-dir: DIR/backups
backup-config: hooks.conf
healthchecks-ping-url: )" + http.Url("/ping/") + R"(
additional-args: [-kernel, GUEST/vmlinuz, -initrd, GUEST/initrd.img, -append, "console=ttyS0 quiet vmkiln.commands",
                  -serial, "file:DIR/serial.log", -serial, "unix:DIR/cmd.sock,server=on,wait=off", -pidfile, DIR/qemu.pid]
)");
  Guest vmkiln(s, {.env = {{"PATH", PathWith(s.Bin())}}});
  ASSERT_TRUE(vmkiln.Up());
  ASSERT_TRUE(WaitFileContains(s.Path("serial.log"), "vmkiln-guest: ready"));
  GuestCommands guest(s.Path("cmd.sock"));
  ASSERT_TRUE(guest.Ready());
  EXPECT_EQ(guest.Run("seq /dev/vda /dev/vdb"), "done seq");
  std::this_thread::sleep_for(1s);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    Child backup(VMKILN_BINARY, {"--backup", s.name});
    EXPECT_EQ(backup.Finish().Text(), "exit status 0") << backup.Output();
    const long a = sequenceIn(s.Path("copies/" + definition::BackupName(s.name, 0) + ".qcow2"), s.Path("a"));
    const long b = sequenceIn(s.Path("copies/" + definition::BackupName(s.name, 1) + ".qcow2"), s.Path("b"));
    std::cout << "sequence numbers in the copies of one run: " << a << " and " << b << "\n";
    EXPECT_GT(b, 0);
    EXPECT_TRUE(a == b || a == b + 1) << a << " and " << b;
  }
  EXPECT_EQ(guest.Run("stop"), "done stop");
  vmkiln.Signal(SIGTERM);
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
  EXPECT_EQ(vmkiln.err, "");
  ExpectReleased(s, vmkiln.qemu);
}

}  // namespace
}  // namespace vmkiln::test
