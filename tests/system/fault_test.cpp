// Faults at the wrong moment, tried as a hostile administrator would: each row gives the fault and
// its moment, what the launcher must end with (status, standard-error lines), and that nothing of
// it is left on the host (tap devices, hosts files, the temporary directory, the guest's lock and
// record, QEMU).

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "host/resource.h"
#include "support/child.h"
#include "support/http_recorder.h"
#include "support/netns.h"
#include "system/launcher.h"

namespace vmkiln::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
namespace fs = std::filesystem;

// Nothing of the run is left: no tap device, hosts file, temporary directory, lock, record, QEMU.
void expectNothingLeft(const Scratch& s, pid_t qemu = -1, const std::string& name = "") {
  const std::string rundir = "/run/vmkiln/" + (name.empty() ? s.name : name);
  ExpectReleased(s, qemu);
  EXPECT_FALSE(fs::exists(rundir + "/lock")) << rundir;
  EXPECT_FALSE(fs::exists(rundir + "/host.json")) << rundir;
}

TEST(Leftovers, EveryKindOfHostResourceIsLookedFor) {
  for (const auto& kind : host::ResourceKinds())
    EXPECT_TRUE(std::ranges::any_of(LeftOfKinds(), [&](const LeftOfKind& l) { return l.kind == kind.key; }))
        << "LeftOfKinds (tests/system/launcher.cpp) has no row for the kind " << kind.key;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds deadline = 60s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Whether process `pid` runs: it exists and has not ended (a zombie has).
bool running(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

// ---- refused when the definition is loaded: before anything on the host changes ----

TEST(Faults, RefusedBeforeAnyHostChange) {
  struct Case {
    std::string what;
    std::string file;  // the definition's name in the scratch directory; empty: the usual one
    std::string settings;
    std::string fatal;  // with NAME and DIR replaced
    std::string drive = "{file: disk.qcow2}";
  };
  const Case cases[] = {
      // Values QEMU's command line would refuse are refused before the tap devices, hosts files and
      // seed image exist, not after.
      {"drive value", "", "", "qemu: drive.cache: invalid value: \"sometimes\"", "{file: disk.qcow2, cache: sometimes}"},
      {"backups without their directory", "", "backup-config: b.conf\nhealthchecks-ping-url: http://127.0.0.1:1/k\n",
       "vm: backup: directory not set"},
      {"address with a line feed", "", "",
       "vm: nic 1: network.addresses: invalid address \"192.0.2.10\\n10.0.0.1 evil\""},
      {"no address at all", "", "", "vm: nic 1: network.addresses: invalid address \"web.example\""},
      {"prefix out of range", "", "", "vm: nic 1: network.addresses: invalid address \"192.0.2.10/33\""},
      {"QEMU told to detach", "", "additional-args: [-daemonize]\n",
       "vm: additional-args: -daemonize is not supported: vmkiln supervises QEMU itself"},
      {"name ..", "...yml", "", "vm: invalid name \"..\""},
      {"name .", "..yml", "", "vm: invalid name \".\""},
      {"control character in the name", "a\tb.yml", "", "vm: invalid name \"a\\tb\""},
      // The name becomes each line's host name: a blank would make dnsmasq answer "web", another
      // guest, with this one's address.
      {"blank in the name, with hosts files", "adv web.yml", "",
       "vm: name \"adv web\" cannot stand in a dnsmasq hosts file: letters, digits, '-' and '_' in labels joined "
       "by dots"},
      {"'#' in the name, with hosts files", "web#2.yml", "",
       "vm: name \"web#2\" cannot stand in a dnsmasq hosts file: letters, digits, '-' and '_' in labels joined "
       "by dots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    std::string text = R"(
enable-kvm: false
drives: [DRIVE]
dnsmasq-hostsdir: hosts
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}, network: {addresses: [ADDR]}}]
)" + c.settings;
    text.replace(text.find("DRIVE"), 5, c.drive);
    std::string addr = c.what == "no address at all"      ? "web.example"
                       : c.what == "prefix out of range" ? "192.0.2.10/33"
                       : c.what.starts_with("address")   ? "\"192.0.2.10\\n10.0.0.1 evil\""
                                                         : "192.0.2.10/24";
    text.replace(text.find("ADDR"), 4, addr);
    s.WriteDefinition(text);
    std::vector<std::string> args;
    if (!c.file.empty()) {
      fs::rename(s.Definition(), s.Path(c.file));
      args = {s.Path(c.file)};
    }
    EXPECT_EQ(FatalText(RunToEnd(s, args)), c.fatal);
    expectNothingLeft(s);
    EXPECT_FALSE(fs::exists("/run/vmkiln/" + s.name)) << "the host was changed before the refusal";
    if (c.what.ends_with("with hosts files")) {
      // --check says so too.
      EXPECT_THAT(RunToEnd(s, {"--check", args.front()}), HasSubstr(c.fatal));
    }
  }
}

TEST(Faults, DefinitionThatIsNoRegularFileIsRefusedAtOnce) {
  // A FIFO nobody writes to would hold the launcher (and --check, --plan) for good, where no signal
  // could end it; a device would be read without end.
  Scratch s;
  const std::string fifo = s.Path("fifo.yml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& file : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(file);
    const std::string refusal = "read " + file + ": not a regular file";
    EXPECT_EQ(FatalText(RunToEnd(s, {file})), refusal);
    for (const std::string command : {"--check", "--plan"})
      EXPECT_THAT(RunToEnd(s, {command, file}), HasSubstr(refusal)) << command;
  }
  expectNothingLeft(s);
}

TEST(Faults, ClosedStandardDescriptorsAreNeverHandedOn) {
  // Started with standard error closed, the launcher's first descriptor would become its standard
  // error and QEMU's listening socket QEMU's: QEMU's own messages would go nowhere, or to the socket.
  Scratch s;
  s.WriteGuest(PausedGuest());
  base::ProcessSpec launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", "exec 2>&- && exec \"$0\" \"$1\"", VMKILN_BINARY, s.Definition()};
  launch.env = EnvironWith({{"TMPDIR", s.Tmpdir()}});
  auto vmkiln = base::Process::Start(launch);
  ASSERT_TRUE(vmkiln) << vmkiln.error().Text();
  const pid_t qemu = WaitPidfile(s.Path("qemu.pid"));
  ASSERT_GT(qemu, 0);
  for (pid_t pid : {(*vmkiln)->Pid(), qemu})
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2"), "/dev/null") << pid;
  ASSERT_EQ(::kill((*vmkiln)->Pid(), SIGTERM), 0);
  auto st = (*vmkiln)->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Text(), "exit status 143");
  expectNothingLeft(s, qemu);
}

// ---- one guest, one launcher ----

TEST(Faults, SecondLauncherOfAGuestTouchesNothingOfTheFirst) {
  Scratch s;
  s.WriteGuest(PausedGuest());
  Guest first(s);
  ASSERT_TRUE(first.Up());
  const auto taps = Qtaps();
  const std::string hosts = ReadFile(s.Hosts() + "/" + s.name + "-1");

  EXPECT_EQ(FatalText(RunToEnd(s)),
            "vm: guest " + s.name + " is run by another launcher (pid " + std::to_string(first.Pid()) + ")");
  EXPECT_EQ(Qtaps(), taps);
  EXPECT_EQ(ReadFile(s.Hosts() + "/" + s.name + "-1"), hosts);
  EXPECT_TRUE(Monitor(s.Path("mon.sock")).Ready());

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Finish().Text(), "exit status 143");
  expectNothingLeft(s, first.qemu);
}

TEST(Faults, KilledLauncherIsReclaimedByTheNextStart) {
  Scratch s;
  s.WriteGuest(PausedGuest());
  const auto [firstPid, qemu] = StartThenKill(s);
  ASSERT_GT(qemu, 0);
  // What the killed launcher made is left.
  const auto taps = Qtaps();
  ASSERT_EQ(taps.size(), 1u);
  const auto tmp = Entries(s.Tmpdir());
  ASSERT_EQ(tmp.size(), 1u);

  // Its QEMU still runs: the next start refuses, and never speaks to that QEMU.
  EXPECT_EQ(FatalText(RunToEnd(s)), "vm: QEMU (pid " + std::to_string(qemu) + ") of an earlier launcher of guest " +
                                    s.name + " still runs: stop it (kill " + std::to_string(qemu) +
                                    ") and start again");
  EXPECT_EQ(Qtaps(), taps);
  ::kill(qemu, SIGKILL);
  ASSERT_TRUE(ProcessGone(qemu));

  // Once it is gone, the next start removes what the killed launcher left and runs.
  Guest next(s);
  ASSERT_TRUE(next.Up());
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Finish().Text(), "exit status 143");
  const std::string by = " left by launcher " + std::to_string(firstPid);
  auto said = Lines(next.err);
  EXPECT_THAT(said, testing::IsSupersetOf({"warning: vm: removed tap device " + taps[0] + by,
                                           "warning: vm: removed hosts file " + s.Hosts() + "/" + s.name + "-1" + by,
                                           "warning: vm: removed temporary directory " + s.Tmpdir() + "/" + tmp[0] + by}));
  expectNothingLeft(s, next.qemu);
}

TEST(Faults, UnreadableRecordIsSetAsideAndTheGuestStarts) {
  // A record cut short by a full disk, or written by hand: one warning line, the record set aside
  // for the administrator, and the guest runs as if there had been none.
  for (const std::string text : {"{\"launcher\": 12, \"taps\": [", "not json\n", "[]"}) {
    SCOPED_TRACE(text);
    Scratch s;
    s.WriteGuest(PausedGuest());
    const std::string rundir = "/run/vmkiln/" + s.name;
    fs::create_directories(rundir);
    std::ofstream(rundir + "/host.json") << text;
    const StoppedRun run = RunThenStop(s);
    auto said = Lines(run.err);
    ASSERT_EQ(said.size(), 1u) << run.err;
    EXPECT_THAT(said[0], MatchesRegex("warning: vm: record " + rundir + "/host.json: .*; set aside as " + rundir +
                                      "/host.json.unreadable"));
    EXPECT_EQ(ReadFile(rundir + "/host.json.unreadable"), text);
    expectNothingLeft(s, run.qemu);
    fs::remove_all(rundir);
  }
}

TEST(Faults, RecordOfTheOlderShapeIsReclaimed) {
  // A record as the launcher wrote it before the record had a format number.
  Scratch s;
  s.WriteGuest(PausedGuest());
  const std::string rundir = "/run/vmkiln/" + s.name;
  const std::string leftDir = s.Tmpdir() + "/vmkiln4242";
  const std::string leftHosts = s.Hosts() + "/" + s.name + "-1";
  fs::create_directories(rundir);
  fs::create_directories(leftDir);
  std::ofstream(leftHosts) << "192.0.2.10 " << s.name << "\n";
  std::ofstream(rundir + "/host.json") << R"({"launcher":4242,"taps":[],"hosts":[")" << leftHosts << R"("],"tmpdir":")"
                                       << leftDir << R"("})";
  const StoppedRun run = RunThenStop(s);
  EXPECT_EQ(Lines(run.err), (std::vector<std::string>{"warning: vm: removed hosts file " + leftHosts + " left by launcher 4242",
                                                         "warning: vm: removed temporary directory " + leftDir +
                                                             " left by launcher 4242"}));
  expectNothingLeft(s, run.qemu);
}

// ---- QEMU started through a wrapper on PATH ----

TEST(Faults, QemuRunByAWrapperOnPathIsTheGuestsAndEndsWithIt) {
  // Sites wrap QEMU to pin, nice or log it; a wrapper that does not exec leaves QEMU a child of its
  // own, in the group the launcher started the wrapper in.
  struct Case {
    std::string what;
    std::string run;  // how the wrapper runs REAL, the real QEMU
  };
  const Case cases[] = {
      {"with exec", "exec REAL \"$@\""},
      {"without exec", "REAL \"$@\"; exit $?"},
      {"niced, without exec", "nice -n 1 REAL \"$@\"; exit $?"},
  };
  const auto real = base::LookPath("qemu-system-x86_64");
  ASSERT_TRUE(real) << real.error().Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.WriteGuest(PausedGuest());
    std::string run = c.run;
    run.replace(run.find("REAL"), 4, *real);
    s.WriteProgram("qemu-system-x86_64", "#!/bin/sh\n" + run + "\n");
    Guest vmkiln(s, {.env = {{"PATH", PathWith(s.Bin())}}});
    ASSERT_TRUE(vmkiln.Up());
    Child status(VMKILN_BINARY, {"--status", "--json", s.name});
    EXPECT_EQ(status.Finish().Text(), "exit status 0");
    const auto json = nlohmann::json::parse(status.Output(), nullptr, false);
    EXPECT_EQ(json.value("state", ""), "running") << status.Output();
    EXPECT_TRUE(json.contains("qemu")) << status.Output();
    vmkiln.Signal(SIGTERM);
    EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
    EXPECT_EQ(vmkiln.err, "");
    expectNothingLeft(s, vmkiln.qemu);
  }
}

// ---- signals at every moment ----

TEST(Faults, SignalsWhileTheHostIsPrepared) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Scratch s;
    BlockedGenisoimage seed(s);
    std::ofstream(s.Path("user-data")) << "#cloud-config\n";
    s.WriteGuest(PausedGuest("cloud-init: {user-data: user-data}", 4));
    Guest vmkiln(s, {.env = seed.Env(), .pidfile = false, .running = false});
    ASSERT_TRUE(vmkiln.Up());
    ASSERT_TRUE(waitFor([&] { return Qtaps().size() == 4 && Entries(s.Hosts()).size() == 4; }));
    vmkiln.Send(sig);
    // The preparation may stop before it builds the seed.
    seed.Release([&] { return running(vmkiln.Pid()); });
    EXPECT_EQ(vmkiln.Finish().Text(), "exit status " + std::to_string(128 + sig));
    EXPECT_EQ(vmkiln.err, "");
    expectNothingLeft(s);
  }
}

// A stop signal while the seed image is built ends the build at once: the tool (a stand-in that
// would take a minute, with a child of its own in its group) is killed with its child, what was
// prepared is rolled back and the launcher ends by the signal. A build that fails by itself as the
// signal comes is still told, in an error line, and the signal still decides the end.
TEST(Faults, StopSignalsWhileTheSeedIsBuilt) {
  struct Case {
    std::string what;
    int sig;
    // The tool's script once its child (`sleep 60`) runs and both pids are written.
    std::string then;
    // The tool fails by itself while the launcher is held still, and the signal comes before the
    // launcher goes on: it finds both at once.
    bool failsAsTheSignalComes;
    std::string err;
  };
  const Case cases[] = {
      {"SIGTERM while the build takes its time", SIGTERM, "wait\n", false, ""},
      {"SIGINT while the build takes its time", SIGINT, "wait\n", false, ""},
      {"the build fails as SIGTERM comes", SIGTERM,
       "read go <DIR/go.fifo\necho 'genisoimage: cannot write the image' >&2\nexit 1\n", true,
       "error: genisoimage: failed to run: 1\ngenisoimage: cannot write the image\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.WriteProgram("genisoimage", "#!/bin/sh\nsleep 60 &\n"
                                  "echo $! >DIR/child.pid.new && mv DIR/child.pid.new DIR/child.pid\n"
                                  "echo $$ >DIR/tool.pid.new && mv DIR/tool.pid.new DIR/tool.pid\n" +
                                      c.then);
    ASSERT_EQ(::mkfifo(s.Path("go.fifo").c_str(), 0600), 0);
    std::ofstream(s.Path("user-data")) << "#cloud-config\n";
    s.WriteGuest(PausedGuest("cloud-init: {user-data: user-data}", 2));
    Guest vmkiln(s, {.env = {{"PATH", PathWith(s.Bin())}}, .pidfile = false, .running = false});
    ASSERT_TRUE(vmkiln.Up());
    const pid_t child = WaitPidfile(s.Path("child.pid")), tool = WaitPidfile(s.Path("tool.pid"));
    ASSERT_GT(child, 0);
    ASSERT_GT(tool, 0);
    ASSERT_EQ(Qtaps().size(), 2u);
    if (c.failsAsTheSignalComes) {
      ASSERT_EQ(::kill(vmkiln.Pid(), SIGSTOP), 0);
      ASSERT_TRUE(waitFor([&] { return ReadFile("/proc/" + std::to_string(vmkiln.Pid()) + "/stat").find(") T ") !=
                                       std::string::npos; }));
      std::ofstream(s.Path("go.fifo")) << "go\n";
      ASSERT_TRUE(waitFor([&] { return !running(tool); }));
      vmkiln.Send(c.sig);
      ASSERT_EQ(::kill(vmkiln.Pid(), SIGCONT), 0);
    } else {
      vmkiln.Send(c.sig);
    }
    // The tool's child would run for a minute.
    ASSERT_TRUE(vmkiln.EndsWithin(20s));
    EXPECT_EQ(vmkiln.Finish().Text(), "exit status " + std::to_string(128 + c.sig));
    EXPECT_EQ(vmkiln.err, c.err);
    // An orphan comes to the test's process, which reaps it; one still under the tool would not.
    EXPECT_TRUE(ProcessGone(child));
    EXPECT_FALSE(running(child));
    expectNothingLeft(s);
  }
}

// (QEMU's own RESET event could come before a second monitor is there to see it: the fake QEMU's
// log of the commands it was sent tells.)
TEST(Faults, SighupBeforeTheGuestRunsIsServedOnceItRuns) {
  Scratch s;
  BlockedGenisoimage seed(s);
  std::ofstream(s.Path("user-data")) << "#cloud-config\n";
  s.WriteGuest(PausedGuest("cloud-init: {user-data: user-data}"));
  const std::string log = s.Path("qemu.log");
  const auto env = seed.Env(FakeQemu(s, {{"FAKE_QEMU_MODE", "qmp"}, {"FAKE_QEMU_LOG", log}}));
  Guest vmkiln(s, {.env = env, .pidfile = false, .running = false});
  ASSERT_TRUE(vmkiln.Up());
  ASSERT_TRUE(seed.WaitBlocked() > 0);
  vmkiln.Send(SIGHUP);
  seed.Release();
  pid_t qemu = WaitPidfile(s.Path("qemu.pid"));
  ASSERT_GT(qemu, 0);
  EXPECT_TRUE(WaitFileContains(log, "system_reset", 1, 60s));
  vmkiln.Signal(SIGTERM);
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
  expectNothingLeft(s, qemu);
}

TEST(Faults, SigtermAtVariedMomentsFromStartToRelease) {
  for (int ms : {0, 1, 2, 4, 8, 15, 30, 60, 120, 250}) {
    SCOPED_TRACE(std::to_string(ms) + " ms after the start");
    Scratch s;
    s.WriteGuest(PausedGuest("", 6));
    Guest vmkiln(s, {.pidfile = false, .running = false});
    ASSERT_TRUE(vmkiln.Up());
    // The first moment a signal can be served: the program has taken its signals over.
    ASSERT_TRUE(WaitSignalBlocked(vmkiln.Pid(), SIGTERM));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    vmkiln.Signal(SIGTERM);
    // A second SIGTERM during the shutdown changes nothing.
    vmkiln.Send(SIGTERM);
    EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
    // A QEMU stopped before its monitor is connected is sent SIGTERM (it closes its images), and
    // says so itself.
    for (const auto& l : Lines(vmkiln.err))
      EXPECT_THAT(l, testing::AnyOf(testing::StartsWith("warning: "),
                                    testing::StartsWith("qemu-system-x86_64: terminating on signal 15 from pid ")))
          << vmkiln.err;
    pid_t qemu = WaitPidfile(s.Path("qemu.pid"), 0s);
    expectNothingLeft(s, qemu);
  }
}

// ---- the host changes under a running guest ----

TEST(Faults, ClosedStandardErrorIsNeverFatal) {
  HttpRecorder http;
  http.Script("/key/start", Reply::Answer(500));
  http.Script("/key", Reply::Answer(500));
  Scratch s;
  s.WriteGuest(PausedGuest("healthchecks-ping-url: " + http.Url("/key")));
  Guest vmkiln(s);
  ASSERT_TRUE(vmkiln.Up());
  vmkiln.CloseStderr();
  vmkiln.Signal(SIGUSR1);  // both pings fail: warning lines into the broken pipe
  ASSERT_TRUE(http.WaitFor(2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(::kill(vmkiln.Pid(), 0), 0) << "the launcher died writing to a closed standard error";
  vmkiln.Signal(SIGTERM);
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
  expectNothingLeft(s, vmkiln.qemu);
}

TEST(Faults, BridgeDeletedWhileTheGuestRunsStillLosesItsTap) {
  Scratch s;
  s.WriteGuest(PausedGuest());
  Guest vmkiln(s);
  ASSERT_TRUE(vmkiln.Up());
  ASSERT_EQ(test::Run({"ip", "link", "del", s.bridge}), 0);
  vmkiln.Signal(SIGTERM);
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
  for (const auto& l : Lines(vmkiln.err)) EXPECT_THAT(l, testing::StartsWith("warning: ")) << vmkiln.err;
  expectNothingLeft(s, vmkiln.qemu);
}

TEST(Faults, CommaInTheNameReachesQemuEscaped) {
  Scratch s;
  // No hosts files: a comma cannot stand in a host name.
  std::string text = PausedGuest();
  text.erase(text.find("dnsmasq-hostsdir: hosts\n"), std::string("dnsmasq-hostsdir: hosts\n").size());
  s.WriteGuest(text);
  const std::string name = s.name + ",x";
  const std::string file = s.Path(name + ".yml");
  fs::rename(s.Definition(), file);
  Guest vmkiln(s, {.args = {file}, .monitor = true});
  ASSERT_TRUE(vmkiln.Up());
  EXPECT_THAT(vmkiln.mon->Execute("query-name"), HasSubstr("\"name\": \"" + name + "\""));
  vmkiln.Signal(SIGTERM);
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
  expectNothingLeft(s, vmkiln.qemu, name);
  fs::remove_all("/run/vmkiln/" + name);
}

}  // namespace
}  // namespace vmkiln::test
