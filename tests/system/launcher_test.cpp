// The built launcher runs a guest from start to end as an administrator would: exit statuses,
// standard-error lines, and every host resource of the run gone afterwards (tap devices, hosts
// files, the temporary directory, QEMU itself).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child.h"
#include "support/netns.h"
#include "system/launcher.h"

namespace vmkiln::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
namespace fs = std::filesystem;

// The tiny guest with one disk and one NIC with a hosts file; a second monitor and QEMU's pid file
// let the test watch QEMU.
const char* const kGuest = R"(
enable-kvm: false
ram: 256M
shutdown-timeout: 20
drives: [{file: disk.qcow2, format: qcow2}]
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}, network: {addresses: [192.0.2.10/24]}}]
dnsmasq-hostsdir: hosts
additional-args: [-kernel, GUEST/vmlinuz, -initrd, GUEST/initrd.img, -append, "console=ttyS0 quiet",
                  -serial, "file:DIR/serial.log", -qmp, "unix:DIR/mon.sock,server,nowait", -pidfile, DIR/qemu.pid]
)";

// A machine without any guest code (an empty disk): it stays paused and never answers the power
// button. The disk image itself is made by the caller where QEMU needs it.
std::string noGuest(const std::string& settings) {
  return settings + R"(
enable-kvm: false
drives: [{file: disk.qcow2, format: qcow2}]
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}, network: {addresses: [192.0.2.10/24]}}]
dnsmasq-hostsdir: hosts
additional-args: [-S, -qmp, "unix:DIR/mon.sock,server,nowait", -pidfile, DIR/qemu.pid]
)";
}

// While the guest runs, its tap device and hosts file exist and the temporary directory is there.
void expectPrepared(const Scratch& s) {
  EXPECT_EQ(Qtaps().size(), 1u);
  EXPECT_THAT(Entries(s.Hosts()), ElementsAre(s.name + "-1"));
  ASSERT_EQ(Entries(s.Tmpdir()).size(), 1u);
  EXPECT_EQ(Entries(s.Tmpdir())[0].rfind("vmkiln", 0), 0u);
}

// The tiny guest started by the launcher and booted up to its ready line (its power button works
// from then on), with the second monitor connected.
class BootedGuest : public testing::Test {
 protected:
  void SetUp() override {
    s.WriteGuest(kGuest);
    vmkiln = std::make_unique<Guest>(s, StartOptions{.monitor = true, .running = false});
    ASSERT_TRUE(vmkiln->Up());
    ASSERT_TRUE(WaitFileContains(s.Path("serial.log"), "vmkiln-guest: ready"));
  }

  Scratch s;
  std::unique_ptr<Guest> vmkiln;
};

TEST_F(BootedGuest, GuestThatPowersItselfOffEndsTheRunWithStatusZero) {
  expectPrepared(s);
  // The guest's own power-off, asked for from outside the launcher.
  EXPECT_NE(vmkiln->mon->Execute("system_powerdown").find("\"return\""), std::string::npos);
  EXPECT_EQ(vmkiln->Finish().Text(), "exit status 0");
  EXPECT_EQ(vmkiln->err, "");
  ExpectReleased(s, vmkiln->qemu);
  EXPECT_TRUE(fs::is_directory("/run/vmkiln/" + s.name));  // the run directory stays
}

// SIGTERM and SIGINT power the guest down gracefully; a second SIGTERM while the guest shuts down
// changes nothing.
TEST_F(BootedGuest, SigtermPowersTheGuestDownAndEndsWith143) {
  vmkiln->Signal(SIGTERM);
  ASSERT_TRUE(vmkiln->mon->WaitEvent("POWERDOWN"));  // asked, not killed
  vmkiln->Signal(SIGTERM);

  EXPECT_EQ(vmkiln->Finish().Text(), "exit status 143");
  EXPECT_EQ(vmkiln->err, "");
  ExpectReleased(s, vmkiln->qemu);
}

// SIGHUP resets the guest, which boots again; SIGINT then powers it down.
TEST_F(BootedGuest, SighupResetsTheGuestAndSigintEndsWith130) {
  vmkiln->Signal(SIGHUP);
  ASSERT_TRUE(vmkiln->mon->WaitEvent("RESET"));
  ASSERT_TRUE(WaitFileContains(s.Path("serial.log"), "vmkiln-guest: ready", 2));
  expectPrepared(s);

  vmkiln->Signal(SIGINT);
  EXPECT_EQ(vmkiln->Finish().Text(), "exit status 130");
  EXPECT_EQ(vmkiln->err, "");
  ExpectReleased(s, vmkiln->qemu);
}

// The persistent dirty bitmaps of a qcow2 image as qemu-img reads them (QEMU may hold it): each
// one's name and flags, "b0: auto" or "b0: in-use auto". A QEMU that closed the image leaves none
// "in-use"; a killed one leaves them so, and they are inconsistent from then on.
std::vector<std::string> bitmapFlags(const std::string& image) {
  std::string out;
  EXPECT_EQ(test::Run({"qemu-img", "info", "-U", "--output=json", image}, &out), 0) << out;
  std::vector<std::string> flags;
  const auto info = nlohmann::json::parse(out, nullptr, false);
  if (info.is_discarded()) return flags;
  for (const auto& b : info["format-specific"]["data"].value("bitmaps", nlohmann::json::array())) {
    std::string line = b.value("name", "") + ":";
    for (const auto& f : b["flags"]) line += " " + f.get<std::string>();
    flags.push_back(line);
  }
  return flags;
}

// A guest that never answers the power button has QEMU asked to quit once shutdown-timeout has
// passed (at once for 0, as the definition asks, without a warning): QEMU closes its images, so a
// persistent dirty bitmap stays consistent. The release follows and the status is still 128 plus
// the signal.
TEST(Launcher, GuestIgnoringThePowerButtonHasQemuAskedToQuitAfterTheShutdownTimeout) {
  for (int timeout : {2, 0}) {
    SCOPED_TRACE("shutdown-timeout " + std::to_string(timeout));
    Scratch s;
    s.WriteGuest(noGuest("shutdown-timeout: " + std::to_string(timeout)));
    ASSERT_EQ(test::Run({"qemu-img", "bitmap", "--add", s.Path("disk.qcow2"), "b0"}), 0);
    // Only once the launcher's QMP connection is ready does SIGTERM ask for a powerdown.
    Guest vmkiln(s, {.monitor = true});
    ASSERT_TRUE(vmkiln.Up());
    EXPECT_THAT(bitmapFlags(s.Path("disk.qcow2")), ElementsAre("b0: in-use auto"));

    vmkiln.Signal(SIGTERM);
    if (timeout > 0) {
      EXPECT_TRUE(vmkiln.mon->WaitEvent("POWERDOWN"));
    }

    EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
    EXPECT_EQ(vmkiln.err, timeout > 0 ? "warning: vm: the guest did not power off within 2 s; QEMU was asked to quit\n" : "");
    ExpectReleased(s, vmkiln.qemu);
    EXPECT_THAT(bitmapFlags(s.Path("disk.qcow2")), ElementsAre("b0: auto"));
  }
}

// A QEMU stuck in an uninterruptible sleep (frozen here with the cgroup freezer, as a hung network
// image would hold it) survives SIGKILL. The launcher waits for it only so long, says so, releases
// what it can and ends; the tap device QEMU still holds is reported.
TEST(Launcher, QemuThatSurvivesSigkillIsReportedAndTheReleaseGoesOn) {
  Scratch s;
  // The tests' own /sys shows no cgroups: mount the freezer hierarchy here.
  const std::string freezer = s.Path("freezer");
  fs::create_directory(freezer);
  if (mount("freezer", freezer.c_str(), "cgroup", 0, "freezer") != 0)
    GTEST_SKIP() << "no cgroup freezer: " << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{freezer};
  s.WriteGuest(noGuest("qmp-timeout: 1\nshutdown-timeout: 1"));
  Guest vmkiln(s);
  ASSERT_TRUE(vmkiln.Up());
  const pid_t qemu = vmkiln.qemu;
  const std::vector<std::string> taps = Qtaps();
  ASSERT_EQ(taps.size(), 1u);

  const std::string group = freezer + "/" + s.name;
  ASSERT_TRUE(fs::create_directory(group));
  auto put = [](const std::string& file, const std::string& text) { std::ofstream(file) << text << std::flush; };
  put(group + "/cgroup.procs", std::to_string(qemu));
  put(group + "/freezer.state", "FROZEN");

  vmkiln.Signal(SIGTERM);
  vmkiln.WaitExit();
  put(group + "/freezer.state", "THAWED");
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
  EXPECT_TRUE(ProcessGone(qemu));
  fs::remove(group);

  EXPECT_THAT(vmkiln.err, testing::HasSubstr("error: vm: qemu (pid " + std::to_string(qemu) +
                                             ") did not end after SIGKILL\n"));
  EXPECT_THAT(vmkiln.err, testing::HasSubstr("error: netdev: failed ioctl TUNSETIFF: device or resource busy\n"));
  // Everything else is gone; the tap device stays for whoever clears up after the hung QEMU.
  EXPECT_THAT(Entries(s.Hosts()), IsEmpty());
  EXPECT_THAT(Entries(s.Tmpdir()), IsEmpty());
  EXPECT_EQ(Qtaps(), taps);
  for (const auto& t : taps) test::Run({"ip", "link", "del", t});
}

// A definition with a cloud-init section: the seed image is built in the temporary directory,
// attached after the last drive and before the first NIC, and goes with the temporary directory.
TEST(Launcher, CloudInitSeedIsAttachedAndReleased) {
  Scratch s;
  fs::create_directory(s.Path("seed"));
  std::ofstream(s.Path("seed/user-data")) << "#cloud-config\n";
  s.WriteGuest(noGuest("shutdown-timeout: 0\ncloud-init: {user-data: seed/user-data}"));
  Guest vmkiln(s, {.monitor = true});
  ASSERT_TRUE(vmkiln.Up());

  const auto tmp = Entries(s.Tmpdir());
  ASSERT_EQ(tmp.size(), 1u);
  const std::string iso = s.Tmpdir() + "/" + tmp[0] + "/cloud-init.iso";
  EXPECT_TRUE(fs::is_regular_file(iso));
  const std::vector<std::string> args = Cmdline(vmkiln.qemu);
  auto seed = std::find(args.begin(), args.end(), "file=" + iso + ",media=cdrom");
  ASSERT_NE(seed, args.end()) << "no seed drive among QEMU's arguments";
  auto firstNic = std::find(args.begin(), args.end(), "-nic");
  auto disk = std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("node-name=drive0,"); });
  EXPECT_TRUE(disk < seed && seed < firstNic);
  EXPECT_THAT(vmkiln.mon->Execute("query-block"), testing::HasSubstr(iso));

  vmkiln.Signal(SIGTERM);
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
  ExpectReleased(s, vmkiln.qemu);
}

// A seed file that does not exist fails the preparation: the tap devices and hosts files are
// rolled back.
TEST(Launcher, MissingUserDataFailsThePreparation) {
  Scratch s;
  s.WriteDefinition(noGuest("cloud-init: {user-data: seed/none}"));
  EXPECT_EQ(FatalText(RunToEnd(s)),
            "vm: cloud-init: user-data: stat " + s.Path("seed/none") + ": no such file or directory");
  // No hosts file either: a guest that never started is not resolved.
  ExpectReleased(s);
}

// Failures before QEMU runs: the fatal line comes after the release, and the status is 1.
TEST(Launcher, DefinitionThatQemuCannotBeStartedWithFailsAfterTheRelease) {
  struct Case {
    std::string settings, fatal;
  };
  for (const Case& c : {
           Case{"system-target: nosucharch",
                R"(exec: "qemu-system-nosucharch": executable file not found in $PATH)"},
           Case{"ram: 2g", "vm: invalid RAM size: 2g"},
       }) {
    SCOPED_TRACE(c.settings);
    Scratch s;
    s.WriteDefinition(noGuest(c.settings));
    EXPECT_EQ(FatalText(RunToEnd(s)), c.fatal);
    ExpectReleased(s);
  }
}

// The second NIC's bridge does not exist: the first tap device and its hosts file are rolled back,
// no temporary directory is made.
TEST(Launcher, FailedPreparationRollsBackTheTapDevices) {
  Scratch s;
  s.WriteDefinition(R"(
enable-kvm: false
drives: [{file: disk.qcow2, format: qcow2}]
nics:
  - {tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}, network: {addresses: [192.0.2.10/24]}}
  - {tap: {bridge: nosuchbr0, mac-address: 52:54:00:12:34:57}, network: {addresses: [192.0.2.11/24]}}
dnsmasq-hostsdir: hosts
)");
  EXPECT_EQ(FatalText(RunToEnd(s)), "interface nosuchbr0: no such device");
  // Neither tap device is left: the first one is rolled back, the second one, which could not join
  // its bridge, is deleted right away.
  ExpectReleased(s);
}

const auto fakeQemu = FakeQemu;

// Ends a real QEMU does not give on demand: no monitor socket ever, and an error exit once QMP is up.
TEST(Launcher, QemuFailuresEndTheRunWithTheFatalLine) {
  struct Case {
    std::string mode, fatal;
  };
  for (const Case& c : {
           Case{"silent", "connect /run/vmkiln/NAME/qmp.sock: no such file or directory"},
           Case{"exit=3", "exit status 3"},
       }) {
    SCOPED_TRACE(c.mode);
    Scratch s;
    s.WriteDefinition(noGuest("qmp-timeout: 1"));
    Guest vmkiln(s, {.env = fakeQemu(s, {{"FAKE_QEMU_MODE", c.mode}}), .running = false});
    ASSERT_TRUE(vmkiln.Up());
    EXPECT_EQ(vmkiln.Finish().Text(), "exit status 1");
    std::string fatal = c.fatal;
    if (auto at = fatal.find("NAME"); at != std::string::npos) fatal.replace(at, 4, s.name);
    EXPECT_EQ(FatalText(vmkiln.err), fatal);
    ExpectReleased(s, vmkiln.qemu);
  }
}

// A QEMU that has the stop's powerdown request but whose answer never comes: a line over the
// limit ends the reading, the connection ends, or nothing comes within qmp-timeout. Its guest
// powers off 1.5 s later (3 s without an answer, past qmp-timeout), well within shutdown-timeout,
// and QEMU ends by itself ("end" in its log; a killed one never writes it). A reset QEMU never answers holds a stop up only briefly: the
// powerdown reaches QEMU while the reset is still unanswered, long before qmp-timeout would end the
// reset's wait (with an error line).
TEST(Launcher, StopWaitsForAQemuThatHasThePowerdownRequest) {
  struct Case {
    std::string what, mode, settings;
    std::string endMs;  // how long after the powerdown request the fake ends; empty: its default
    std::vector<int> signals;
    std::vector<std::string> log;
    std::string err;  // with NAME replaced
  };
  const std::vector<std::string> powerdown = {"qmp_capabilities", "system_powerdown", "end"};
  const Case cases[] = {
      {"a line over the limit after the request", "powerdown=long", "qmp-timeout: 30", "", {SIGTERM}, powerdown,
       "warning: read /run/vmkiln/NAME/qmp.sock: line longer than 65536 bytes\n"},
      {"the connection ended after the request", "powerdown=hangup", "qmp-timeout: 30", "", {SIGTERM}, powerdown, ""},
      {"no answer to the request", "powerdown=silent", "qmp-timeout: 1", "3000", {SIGTERM}, powerdown, ""},
      {"a reset never answered, then a stop", "reset=silent", "qmp-timeout: 30", "", {SIGHUP, SIGTERM},
       {"qmp_capabilities", "system_reset", "system_powerdown", "end"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.WriteGuest(noGuest(c.settings + "\nshutdown-timeout: 30"));
    const std::string log = s.Path("qemu.log");
    const auto env = fakeQemu(s, {{"FAKE_QEMU_MODE", c.mode}, {"FAKE_QEMU_LOG", log}, {"FAKE_QEMU_END_MS", c.endMs}});
    Guest vmkiln(s, {.env = env});
    ASSERT_TRUE(vmkiln.Up());
    for (const int sig : c.signals) {
      vmkiln.Signal(sig);
      // The reset is under way (its request has reached QEMU) before the stop comes.
      if (sig == SIGHUP) {
        ASSERT_TRUE(WaitFileContains(log, "system_reset", 1, 60s));
      }
    }
    EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
    std::string err = c.err;
    if (auto at = err.find("NAME"); at != std::string::npos) err.replace(at, 4, s.name);
    EXPECT_EQ(vmkiln.err, err);
    EXPECT_EQ(Lines(ReadFile(log)), c.log);
    ExpectReleased(s, vmkiln.qemu);
  }
}

// A guest that does not power off in time has QEMU ended in the first way that works: asked to
// quit (it closes its images), sent SIGTERM when it does not quit within qmp-timeout (or its monitor
// is gone), killed when it does not end 5 s after that. The warning line and --stop say which.
TEST(Launcher, QemuWhoseGuestDoesNotPowerOffIsAskedToQuitThenTerminatedThenKilled) {
  struct Case {
    std::string what, mode, timeout;
    std::map<std::string, std::string> env;
    std::vector<std::string> log;  // after qmp_capabilities and the powerdown requests
    std::string ended, warning;    // the warning's end after "QEMU "; empty: none
  };
  const Case cases[] = {
      {"quit answered", "deaf", "1", {}, {"quit", "end"}, "quit at shutdown-timeout", "was asked to quit"},
      {"quit unanswered", "deaf", "1", {{"FAKE_QEMU_QUIT", "silent"}}, {"quit", "SIGTERM"},
       "terminated at shutdown-timeout", "was terminated"},
      {"neither quit nor SIGTERM heeded", "deaf", "1", {{"FAKE_QEMU_QUIT", "ignore"}, {"FAKE_QEMU_SIGTERM", "ignore"}},
       {"quit", "SIGTERM"}, "killed at shutdown-timeout", "was killed"},
      {"quit answered, shutdown-timeout 0", "deaf", "0", {}, {"quit", "end"}, "quit at shutdown-timeout", ""},
      {"killed, shutdown-timeout 0", "deaf", "0", {{"FAKE_QEMU_QUIT", "ignore"}, {"FAKE_QEMU_SIGTERM", "ignore"}},
       {"quit", "SIGTERM"}, "killed at shutdown-timeout", "was killed"},
      {"monitor gone, SIGTERM heeded", "powerdown=hangup", "1", {{"FAKE_QEMU_END_MS", "60000"}}, {"SIGTERM"},
       "terminated at shutdown-timeout", "was terminated"},
      {"monitor gone, SIGTERM ignored", "powerdown=hangup", "1",
       {{"FAKE_QEMU_END_MS", "60000"}, {"FAKE_QEMU_SIGTERM", "ignore"}}, {"SIGTERM"}, "killed at shutdown-timeout",
       "was killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.WriteGuest(noGuest("qmp-timeout: 1\nshutdown-timeout: " + c.timeout));
    const std::string log = s.Path("qemu.log");
    auto env = c.env;
    env["FAKE_QEMU_MODE"] = c.mode;
    env["FAKE_QEMU_LOG"] = log;
    Guest vmkiln(s, {.env = fakeQemu(s, env)});
    ASSERT_TRUE(vmkiln.Up());
    Child stop(VMKILN_BINARY, {"--stop", s.name});
    EXPECT_EQ(stop.Finish().Text(), "exit status 0");
    EXPECT_EQ(stop.Output(), c.ended + "\n");
    EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
    EXPECT_EQ(vmkiln.err, c.warning.empty() ? ""
                                            : "warning: vm: the guest did not power off within " + c.timeout +
                                                  " s; QEMU " + c.warning + "\n");
    // The powerdown requests (repeated every second) are left out.
    std::vector<std::string> after;
    for (const auto& l : Lines(ReadFile(log)))
      if (l != "qmp_capabilities" && l != "system_powerdown") after.push_back(l);
    EXPECT_EQ(after, c.log);
    ExpectReleased(s, vmkiln.qemu);
  }
}

// Forty lines QEMU writes at once, each worth a warning: every one is printed, in order. (The
// decoder's message ends with what it read last: the unclosed text.)
TEST(Launcher, EveryWarningIsPrintedInOrder) {
  Scratch s;
  s.WriteDefinition(noGuest("qmp-timeout: 5"));
  Guest vmkiln(s, {.env = fakeQemu(s, {{"FAKE_QEMU_MODE", "noisy=40"}}), .running = false, .err = "noise 40'"});
  ASSERT_TRUE(vmkiln.Up());
  vmkiln.Signal(SIGTERM);
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
  const auto lines = Lines(vmkiln.err);
  ASSERT_EQ(lines.size(), 40u) << vmkiln.err;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], testing::StartsWith("warning: ")) << lines[i];
    EXPECT_THAT(lines[i], testing::EndsWith("noise " + std::to_string(i + 1) + "'")) << lines[i];
  }
  ExpectReleased(s, vmkiln.qemu);
}

// SIGTERM at varied moments while QEMU starts and QMP connects: before the monitor socket exists,
// while QMP negotiates, and once the guest runs. The status is always 143 and nothing is left.
TEST(Launcher, SigtermWhileQemuStartsReleasesEverything) {
  for (int i = 0; i < 20; ++i) {
    const auto delay = std::chrono::milliseconds(i * 15);
    SCOPED_TRACE("SIGTERM " + std::to_string(delay.count()) + " ms after QEMU started");
    Scratch s;
    s.WriteDefinition(noGuest(""));
    Guest vmkiln(s, {.env = fakeQemu(s, {{"FAKE_QEMU_MODE", "qmp"}, {"FAKE_QEMU_DELAY_MS", "120"}}), .running = false});
    ASSERT_TRUE(vmkiln.Up());
    std::this_thread::sleep_for(delay);

    vmkiln.Signal(SIGTERM);
    EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
    // No fatal or error line; the QMP reader may report the connection that the shutdown closed.
    for (size_t at = 0, nl; (nl = vmkiln.err.find('\n', at)) != std::string::npos; at = nl + 1)
      EXPECT_EQ(vmkiln.err.substr(at, 9), "warning: ") << vmkiln.err;
    ExpectReleased(s, vmkiln.qemu);
  }
}

// Signals while QEMU starts (its monitor socket does not exist yet) do not end the launcher: a
// hang-up is held and served once the guest runs; SIGUSR1 before the guest runs is dropped,
// neither ending the launcher nor starting a backup later. The run still ends in order.
TEST(Launcher, SignalsWhileQemuStartsAreNotFatal) {
  struct Case {
    int sig;
    bool silent;  // nothing at all on standard error, not only no "error:" line
  };
  for (const Case& c : {Case{SIGHUP, false}, Case{SIGUSR1, true}}) {
    SCOPED_TRACE(strsignal(c.sig));
    Scratch s;
    s.WriteDefinition(noGuest(""));
    Guest vmkiln(s, {.env = fakeQemu(s, {{"FAKE_QEMU_MODE", "qmp"}, {"FAKE_QEMU_DELAY_MS", "300"}}), .running = false});
    ASSERT_TRUE(vmkiln.Up());
    vmkiln.Signal(c.sig);
    ASSERT_TRUE(vmkiln.WaitRunning());

    vmkiln.Signal(SIGTERM);
    EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
    if (c.silent) EXPECT_EQ(vmkiln.err, "");
    else EXPECT_EQ(vmkiln.err.find("error: "), std::string::npos) << vmkiln.err;
    ExpectReleased(s, vmkiln.qemu);
  }
}

// A QEMU that refuses its arguments ends the launcher at once (not after qmp-timeout), with QEMU's
// own message above the fatal line that gives its end, and nothing left behind.
TEST(Launcher, QemuRefusingItsArgumentsEndsTheRunAtOnce) {
  struct Case {
    std::string what, settings, qemuSays;
  };
  for (const Case& c : {
           Case{"missing disk image", "drives: [{file: none.qcow2, format: qcow2}]", "Could not open"},
           Case{"unknown machine type", "machine-type: nosuchmachine\ndrives: [{file: disk.qcow2, format: qcow2}]",
                "nosuchmachine"},
       }) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.WriteGuest(c.settings + R"(
enable-kvm: false
qmp-timeout: 60
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}, network: {addresses: [192.0.2.10/24]}}]
dnsmasq-hostsdir: hosts
)");
    const std::string err = RunToEnd(s);
    // QEMU's own lines, then the fatal line; no warning about the connection QEMU closed.
    ASSERT_TRUE(err.ends_with("\n")) << err;
    const auto last = err.rfind('\n', err.size() - 2);
    ASSERT_NE(last, std::string::npos) << err;
    const std::string qemuSaid = err.substr(0, last + 1);
    EXPECT_THAT(qemuSaid, testing::AllOf(testing::StartsWith("qemu-system-x86_64: "), testing::HasSubstr(c.qemuSays)));
    EXPECT_THAT(qemuSaid, testing::Not(testing::HasSubstr("warning: ")));
    EXPECT_EQ(FatalText(err.substr(last + 1)), "exit status 1");
    ExpectReleased(s);
  }
}

// A QEMU killed while the launcher waits for its monitor ends the run with its signal.
TEST(Launcher, QemuKilledDuringTheConnectEndsTheRunWithItsSignal) {
  Scratch s;
  s.WriteDefinition(noGuest("qmp-timeout: 60"));
  Guest vmkiln(s, {.env = fakeQemu(s, {{"FAKE_QEMU_MODE", "silent"}}), .running = false});
  ASSERT_TRUE(vmkiln.Up());
  ::kill(vmkiln.qemu, SIGKILL);
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 1");
  EXPECT_EQ(FatalText(vmkiln.err), "signal: killed");
  ExpectReleased(s, vmkiln.qemu);
}

// Bridge names the kernel cannot hold are refused when the definition is loaded, before any tap
// device exists; a NUL byte no longer makes a name another bridge's.
TEST(Launcher, InvalidBridgeNamesAreRefusedBeforeAnyTapDevice) {
  for (const std::string& bridge : {std::string("\"BRIDGE\\0x\""), std::string("b0123456789abcdef"), std::string("a/b"),
                                    std::string("\"a b\""), std::string("\".\""), std::string("\"..\"")}) {
    SCOPED_TRACE(bridge);
    Scratch s;
    s.WriteDefinition(R"(
enable-kvm: false
drives: [{file: disk.qcow2}]
nics: [{tap: {bridge: )" + bridge + R"(, mac-address: 52:54:00:12:34:56}}]
)");
    EXPECT_THAT(FatalText(RunToEnd(s)), testing::StartsWith("vm: nic 1: tap.bridge: invalid bridge name \""));
    EXPECT_THAT(Qtaps(), IsEmpty());
  }
}

}  // namespace
}  // namespace vmkiln::test
