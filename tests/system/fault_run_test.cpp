// Faults while the guest runs, tried with the built launcher, real QEMU and a recording HTTP server
// as the health-check endpoint: a shutdown or a QEMU that dies in the middle of a backup, a backup
// that outlasts its time limit or fills its disk, a backup directory QEMU could take for a
// protocol, signals while the guest boots or powers off. Each row gives what the launcher must end
// with: its status, its standard-error lines, the pings sent, and no backup file left half-made.
// How long the ending took is printed (it is bounded by the launcher's own limits), not asserted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/control.h"
#include "definition/names.h"
#include "support/child.h"
#include "support/http_recorder.h"
#include "support/netns.h"
#include "system/launcher.h"

namespace vmkiln::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

// A drive whose copy never ends by itself: a 16 GiB qcow2 image without data over a backing
// device that answers each read after one second (QEMU's null-co driver). A backup job of it runs
// until it is cancelled, and its cancel takes at most the one read under way.
void makeSlowDisk(const Scratch& s, const std::string& rel) {
  std::string out;
  ASSERT_EQ(test::Run({"qemu-img", "create", "-q", "-f", "qcow2", "-u", "-F", "null-co", "-b",
                       R"(json:{"driver":"null-co","size":17179869184,"latency-ns":1000000000})", s.Path(rel), "16G"},
                      &out),
            0)
      << out;
}

// Seconds since `from`, for the printed measurements.
double since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The number of `name` events the monitor sees until QEMU closes it.
int countEvents(Monitor& mon, const std::string& name) {
  int n = 0;
  while (mon.WaitEvent(name, 60s)) ++n;
  return n;
}

// A paused guest (no guest code) with one drive marked for backup, the "backup" hook first on PATH,
// the health-check endpoint on loopback (its address with a query), a second monitor for the test.
struct Rig {
  // The disk must exist as DIR/disk.qcow2; `hook` is the hook's script, with DIR replaced.
  void start(const std::string& settings, const std::string& hook = "#!/bin/sh\nexit 0\n",
             const std::string& backupDir = "DIR/backups") {
    (void)backups();
    s.WriteProgram("backup", hook);
    s.WriteDefinition(settings + R"(
enable-kvm: false
drives: [{file: disk.qcow2, format: qcow2, backup: true}]
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}}]
backup-config: hooks.conf
backup-dir: ")" + backupDir + R"("
healthchecks-ping-url: )" + http.Url(key + "?rid=7") + R"(
additional-args: [-S, -qmp, "unix:DIR/mon.sock,server,nowait", -pidfile, DIR/qemu.pid]
)");
    vmkiln = std::make_unique<Guest>(s, StartOptions{.env = {{"PATH", PathWith(s.Bin())}}, .monitor = true});
    ASSERT_TRUE(vmkiln->Up());
  }

  // The backup directory DIR/backups, writable for QEMU.
  std::string backups() const {
    const std::string dir = s.Path("backups");
    if (!fs::exists(dir)) {
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::all);
    }
    return dir;
  }
  // Waits until QEMU has created the backup's temporary file: the copy is under way.
  bool copying() const {
    const auto until = Clock::now() + 60s;
    while (Entries(backups()).empty()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Waits until the copy has read data: QEMU answered the launcher's drive-backup long before.
  bool copied() const {
    const auto until = Clock::now() + 60s;
    for (;;) {
      const std::string jobs = vmkiln->mon->Execute("query-jobs");
      if (jobs.find("\"current-progress\"") != std::string::npos &&
          jobs.find("\"current-progress\": 0,") == std::string::npos)
        return true;
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::vector<std::string> pings() const { return http.RequestLines(); }
  std::string drive() const { return "drive 1 (" + definition::BackupName(s.name, 0) + ")"; }
  // The warning line of the drive's failed copy.
  std::string copyFailed(const std::string& cause) const {
    return "warning: vm: backup of " + drive() + ": qmp: drive backup: " + cause + "\n";
  }

  HttpRecorder http;
  Scratch s;
  std::unique_ptr<Guest> vmkiln;
  const std::string key = "/6f1c2a4e-secret";
  const std::string startPing = "HEAD " + key + "/start?rid=7";
  const std::string failPing = "HEAD " + key + "/fail?rid=7";
};

// A shutdown during a copy cancels QEMU's job, removes the partial file and sends the failure ping
// (to the endpoint's path, before the address's query); a failure endpoint that never answers
// holds the shutdown up for the ping's own time limit (10 s) only.
TEST(RunFaults, ShutdownDuringACopyCancelsItRemovesTheFileAndPingsFailure) {
  for (bool silentFailure : {false, true}) {
    SCOPED_TRACE(silentFailure ? "failure endpoint never answers" : "failure endpoint answers");
    Rig r;
    ASSERT_NO_FATAL_FAILURE(makeSlowDisk(r.s, "disk.qcow2"));
    if (silentFailure) r.http.Script(r.key + "/fail?rid=7", Reply::Silent());
    ASSERT_NO_FATAL_FAILURE(r.start("shutdown-timeout: 0\n"));
    r.vmkiln->Signal(SIGUSR1);
    ASSERT_TRUE(r.copying());
    const auto at = Clock::now();
    r.vmkiln->Signal(SIGTERM);
    EXPECT_EQ(r.vmkiln->Finish().Text(), "exit status 143");
    std::cout << "shutdown during a copy" << (silentFailure ? ", silent failure endpoint" : "") << ": ended "
              << since(at) << " s after SIGTERM\n";
    EXPECT_TRUE(r.vmkiln->mon->WaitEvent("BLOCK_JOB_CANCELLED"));
    EXPECT_THAT(Entries(r.backups()), IsEmpty());
    EXPECT_THAT(r.pings(), ElementsAre(r.startPing, r.failPing));
    EXPECT_THAT(r.vmkiln->err, HasSubstr(r.copyFailed("stopped")));
    EXPECT_THAT(r.vmkiln->err, Not(HasSubstr("secret")));
    EXPECT_TRUE(ProcessGone(r.vmkiln->qemu));
  }
}

// QEMU killed during a copy: the run ends at once, its partial file is removed and the failure
// ping sent; the launcher ends with QEMU's end as its error.
TEST(RunFaults, QemuKilledDuringACopyLeavesNoFileAndPingsFailure) {
  Rig r;
  ASSERT_NO_FATAL_FAILURE(makeSlowDisk(r.s, "disk.qcow2"));
  ASSERT_NO_FATAL_FAILURE(r.start("shutdown-timeout: 0\n"));
  r.vmkiln->Signal(SIGUSR1);
  ASSERT_TRUE(r.copied());
  ASSERT_EQ(::kill(r.vmkiln->qemu, SIGKILL), 0);
  EXPECT_EQ(r.vmkiln->Finish().Text(), "exit status 1");
  EXPECT_THAT(Entries(r.backups()), IsEmpty());
  EXPECT_THAT(r.pings(), ElementsAre(r.startPing, r.failPing));
  EXPECT_THAT(r.vmkiln->err, HasSubstr(r.copyFailed("the connection to QEMU has ended")));
  EXPECT_THAT(r.vmkiln->err, HasSubstr("signal: killed\n"));
  EXPECT_THAT(Qtaps(), IsEmpty());
}

// A shutdown while the hook runs: the hook's process group gets SIGTERM, and SIGKILL when it is
// still there 5 s later; the failure ping follows. The copy had completed: its file stays for the
// administrator, as after any failed hook.
TEST(RunFaults, ShutdownDuringTheHookEndsItsProcessGroup) {
  struct Case {
    const char* what;
    const char* trap;  // the hook's way with SIGTERM
    std::string ended;
  } cases[] = {
      {"hook ends on SIGTERM", "", "signal: terminated"},
      {"hook ignores SIGTERM", "trap '' TERM", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.s.MakeDisk("disk.qcow2", 1);
    // The hook and a child of it both wait; each writes its pid.
    ASSERT_NO_FATAL_FAILURE(r.start("shutdown-timeout: 0\n", std::string("#!/bin/sh\n") + c.trap + R"(
sleep 1000 &
echo $! > DIR/child.pid
echo $$ > DIR/hook.pid
wait
)"));
    r.vmkiln->Signal(SIGUSR1);
    const pid_t hook = WaitPidfile(r.s.Path("hook.pid"));
    ASSERT_GT(hook, 0);
    const pid_t child = WaitPidfile(r.s.Path("child.pid"));
    const auto at = Clock::now();
    r.vmkiln->Signal(SIGTERM);
    EXPECT_EQ(r.vmkiln->Finish().Text(), "exit status 143");
    std::cout << c.what << ": ended " << since(at) << " s after SIGTERM\n";
    EXPECT_TRUE(ProcessGone(hook));
    EXPECT_TRUE(ProcessGone(child));
    EXPECT_THAT(r.pings(), ElementsAre(r.startPing, r.failPing));
    EXPECT_THAT(r.vmkiln->err,
                HasSubstr("warning: vm: backup hook for " + r.drive() + ": ended by the shutdown: " + c.ended + "\n"));
    EXPECT_THAT(Entries(r.backups()), ElementsAre(definition::BackupName(r.s.name, 0) + ".qcow2"));
  }
}

// A hook that writes a burst faster than the launcher passes it on waits for it (its end of the
// pipe blocks as an ordinary pipe does), and a line of megabytes without a line feed reaches the
// client in pieces of kMaxOutputLine bytes at most: the backup succeeds and no output is lost.
TEST(RunFaults, HookOutputInABurstAndALineWithoutEndReachTheClient) {
  Rig r;
  r.s.MakeDisk("disk.qcow2", 1);
  constexpr size_t kLong = 6'000'000;
  ASSERT_NO_FATAL_FAILURE(r.start("shutdown-timeout: 0\n", "#!/bin/sh\nseq 1 300000\nhead -c " + std::to_string(kLong) +
                                                                 " /dev/zero | tr '\\0' x\n"));
  Child client(VMKILN_BINARY, {"--backup", "--json", r.s.name});
  EXPECT_EQ(client.Finish().Text(), "exit status 0");
  std::vector<std::string> outputs;
  std::string last;
  for (const auto& l : Lines(client.Output())) {
    const auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j.contains("output")) outputs.push_back(j["output"].get<std::string>());
    else last = l;
  }
  EXPECT_EQ(last, R"({"ok":true})");
  ASSERT_GE(outputs.size(), 300000u);
  size_t counted = 0;
  for (size_t i = 0; i < 300000; ++i) counted += outputs[i] == std::to_string(i + 1);
  EXPECT_EQ(counted, 300000u) << "the burst's lines in order";
  std::string joined;
  for (size_t i = 300000; i < outputs.size(); ++i) {
    EXPECT_LE(outputs[i].size(), control::kMaxOutputLine);
    joined += outputs[i];
  }
  EXPECT_EQ(outputs.size() - 300000, (kLong + control::kMaxOutputLine - 1) / control::kMaxOutputLine);
  EXPECT_TRUE(joined == std::string(kLong, 'x')) << joined.size() << " bytes of the long line";
  EXPECT_THAT(r.pings(), ElementsAre(r.startPing, "POST " + r.key + "?rid=7"));
  r.vmkiln->Signal(SIGTERM);
  EXPECT_EQ(r.vmkiln->Finish().Text(), "exit status 143");
  EXPECT_EQ(r.vmkiln->err, "");
}

// A copy that outlasts backup-timeout is cancelled and its end awaited: the next run starts a job
// of the same id, which QEMU takes (rather than "Job ID 'drive0' already in use").
TEST(RunFaults, TimedOutCopyIsCancelledSoTheNextRunStartsAgain) {
  Rig r;
  ASSERT_NO_FATAL_FAILURE(makeSlowDisk(r.s, "disk.qcow2"));
  ASSERT_NO_FATAL_FAILURE(r.start("shutdown-timeout: 0\nbackup-timeout: 2\n"));
  for (size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    r.vmkiln->Signal(SIGUSR1);
    ASSERT_TRUE(r.http.WaitFor(2 * run));
    std::string want;
    for (size_t i = 0; i < run; ++i) want += r.copyFailed("timeout");
    EXPECT_TRUE(r.vmkiln->WaitErr(want)) << r.vmkiln->err;
    EXPECT_THAT(Entries(r.backups()), IsEmpty());
  }
  EXPECT_THAT(r.pings(), ElementsAre(r.startPing, r.failPing, r.startPing, r.failPing));
  r.vmkiln->Signal(SIGTERM);
  EXPECT_EQ(r.vmkiln->Finish().Text(), "exit status 143");
  EXPECT_THAT(r.vmkiln->err, Not(HasSubstr("already in use")));
}

// A backup directory that fills up during the copy: the warning gives QEMU's cause, and the
// partial file goes.
TEST(RunFaults, FullBackupDiskIsReportedWithItsCause) {
  Rig r;
  r.s.MakeDisk("disk.qcow2", 8);
  ASSERT_EQ(::mount("tmpfs", r.backups().c_str(), "tmpfs", 0, "size=1m,mode=0777"), 0) << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{r.backups()};
  ASSERT_NO_FATAL_FAILURE(r.start("shutdown-timeout: 0\n"));
  r.vmkiln->Signal(SIGUSR1);
  ASSERT_TRUE(r.http.WaitFor(2));
  EXPECT_THAT(r.pings(), ElementsAre(r.startPing, r.failPing));
  EXPECT_TRUE(r.vmkiln->WaitErr("No space left on device\n")) << r.vmkiln->err;
  EXPECT_THAT(r.vmkiln->err, HasSubstr("warning: vm: backup of " + r.drive() + ": qmp: drive backup: "));
  EXPECT_THAT(Entries(r.backups()), IsEmpty());
  r.vmkiln->Signal(SIGTERM);
  EXPECT_EQ(r.vmkiln->Finish().Text(), "exit status 143");
}

// A relative backup-dir is relative to the working directory, and reaches QEMU as an absolute
// path: a colon in it is part of a file name, not a protocol.
TEST(RunFaults, RelativeBackupDirWithAColonIsAFileName) {
  Rig r;
  r.s.MakeDisk("disk.qcow2", 1);
  const std::string rel = "adv:" + r.s.name;
  const std::string dir = (fs::current_path() / rel).string();
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  struct Remove {
    std::string dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{dir};
  ASSERT_NO_FATAL_FAILURE(r.start("shutdown-timeout: 0\n", "#!/bin/sh\ncp \"$BACKUP_CD/$3\" DIR/copy.qcow2\n", rel));
  r.vmkiln->Signal(SIGUSR1);
  ASSERT_TRUE(r.http.WaitFor(2));
  EXPECT_THAT(r.pings(), ElementsAre(r.startPing, "HEAD " + r.key + "?rid=7"));
  std::string out;
  EXPECT_EQ(test::Run({"qemu-img", "compare", "-U", "-q", r.s.Path("disk.qcow2"), r.s.Path("copy.qcow2")}, &out), 0)
      << out;
  EXPECT_THAT(Entries(dir), IsEmpty());
  r.vmkiln->Signal(SIGTERM);
  EXPECT_EQ(r.vmkiln->Finish().Text(), "exit status 143");
  EXPECT_EQ(r.vmkiln->err, "");
}

// Once a shutdown has begun, a SIGHUP is dropped: the guest is not reset. The powerdown request is
// repeated every second; a guest that has not powered off when shutdown-timeout ends has QEMU asked
// to quit, and a warning line says so (the status stays 143).
TEST(RunFaults, SighupDuringTheShutdownIsDroppedAndTheQuitIsReported) {
  Rig r;
  r.s.MakeDisk("disk.qcow2");
  ASSERT_NO_FATAL_FAILURE(r.start("shutdown-timeout: 3\n"));
  r.vmkiln->Signal(SIGTERM);
  r.vmkiln->Signal(SIGHUP);
  EXPECT_EQ(r.vmkiln->Finish().Text(), "exit status 143");
  // The monitor's events up to QEMU's end.
  const int powerdowns = countEvents(*r.vmkiln->mon, "POWERDOWN");
  EXPECT_EQ(countEvents(*r.vmkiln->mon, "RESET"), 0);
  EXPECT_GE(powerdowns, 2);
  std::cout << "powerdown requests within 3 s: " << powerdowns << "\n";
  EXPECT_THAT(r.vmkiln->err, HasSubstr("warning: vm: the guest did not power off within 3 s; QEMU was asked to quit\n"));
  EXPECT_TRUE(ProcessGone(r.vmkiln->qemu));
}

// SIGTERM while the guest still boots: its first power-button presses come before it listens, and
// the repeated request powers it off once it does.
TEST(RunFaults, SigtermWhileTheGuestBootsPowersItOffOnceItListens) {
  Scratch s;
  s.WriteGuest(R"(
enable-kvm: false
ram: 256M
shutdown-timeout: 180
drives: [{file: disk.qcow2, format: qcow2}]
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}}]
additional-args: [-kernel, GUEST/vmlinuz, -initrd, GUEST/initrd.img, -append, "console=ttyS0 quiet",
                  -serial, "file:DIR/serial.log", -qmp, "unix:DIR/mon.sock,server,nowait", -pidfile, DIR/qemu.pid]
)");
  Guest vmkiln(s, {.monitor = true});
  ASSERT_TRUE(vmkiln.Up());
  const auto at = Clock::now();
  vmkiln.Signal(SIGTERM);
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
  std::cout << "powered off " << since(at) << " s after SIGTERM\n";
  EXPECT_EQ(vmkiln.err, "");
  EXPECT_TRUE(vmkiln.mon->WaitEvent("POWERDOWN"));
  EXPECT_GE(1 + countEvents(*vmkiln.mon, "POWERDOWN"), 2);
  // The guest's own power-off (a press can come between its power button's being ready and its
  // ready line, which then never comes).
  EXPECT_THAT(ReadFile(s.Path("serial.log")), HasSubstr("reboot: Power down"));
  EXPECT_TRUE(ProcessGone(vmkiln.qemu));
}

}  // namespace
}  // namespace vmkiln::test
