// Faults around what the launcher owns on the host: a record that names what no launcher of the
// guest made, a run directory another user could reach, a QEMU that runs without a launcher, a
// tap device that cannot be deleted yet, seed files that are not small regular files, a launcher
// killed while the seed is built, a hosts directory other users can write or a link planted in it.
// Each row gives the fault, what the launcher (and vmkiln --check) must say, and what must be left
// on the host afterwards.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "support/child.h"
#include "support/netns.h"
#include "system/launcher.h"

namespace vmkiln::test {
namespace {

using testing::IsEmpty;
using testing::IsSupersetOf;
namespace fs = std::filesystem;
using json = nlohmann::json;

std::string runDir(const Scratch& s) { return "/run/vmkiln/" + s.name; }

// Nothing of the run is left: no tap device, hosts file, temporary directory, lock, record, socket.
void expectAllReleased(const Scratch& s) {
  ExpectReleased(s);
  for (const char* file : {"lock", "host.json", "qmp.sock"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(runDir(s) + "/" + file))) << file;
}

// Standard error of vmkiln --check, which must end with status `status`.
std::string check(const Scratch& s, const std::string& status = "exit status 1") {
  return RunToEnd(s, {"--check", s.Definition()}, status);
}

json readRecord(const Scratch& s) { return json::parse(ReadFile(runDir(s) + "/host.json")); }
void writeRecord(const Scratch& s, const json& record) {
  fs::create_directories(runDir(s));
  std::ofstream(runDir(s) + "/host.json") << record.dump();
}

// Opens the tap device `name` as QEMU does: it cannot be deleted while the descriptor is open.
base::Fd holdTap(const std::string& name) {
  base::Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  EXPECT_TRUE(fd) << std::strerror(errno);
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  EXPECT_EQ(::ioctl(fd.Get(), TUNSETIFF, &ifr), 0) << std::strerror(errno);
  return fd;
}

// ---- reclaim acts only on what a launcher of the guest could have made ----

TEST(HostFaults, ReclaimLeavesWhatNoLauncherOfTheGuestMadeUntouched) {
  Scratch s;
  s.WriteGuest(PausedGuest());
  const std::string other = "o" + s.name;
  MakeBridge(other);
  // What the record may name and a launcher of this guest made: removed.
  Ip({"tuntap", "add", "dev", "qtapc0ffe1", "mode", "tap"});
  Ip({"link", "set", "qtapc0ffe1", "master", s.bridge});
  const std::string ownHosts = s.Hosts() + "/" + s.name + "-1", ownTmp = s.Tmpdir() + "/vmkiln5";
  std::ofstream(ownHosts) << "192.0.2.10 " << s.name << "\n";
  fs::create_directories(ownTmp + "/genisoimage7");
  // What it may name and no launcher of it made: each a line, and left as it is.
  Ip({"link", "add", "vkveth0", "type", "veth", "peer", "name", "vkveth1"});
  Ip({"link", "set", "vkveth0", "master", s.bridge, "up"});
  Ip({"tuntap", "add", "dev", "qtapc0ffe2", "mode", "tap"});
  Ip({"link", "set", "qtapc0ffe2", "master", other});
  fs::create_directories(s.Path("keep/vmkiln7"));
  for (const std::string& file : {s.Path("keep/" + s.name + "-1"), s.Hosts() + "/other-1"})
    std::ofstream(file) << "192.0.2.99 admin\n";
  const std::string untouched = "; left untouched";
  const std::string notTmp = ": not a directory " + s.Tmpdir() + "/vmkilnNUMBER" + untouched;
  const std::string notHosts = ": not a hosts file of guest " + s.name + " in " + s.Hosts() + untouched;
  writeRecord(s, {{"format", 1},
                  {"launcher", 4242},
                  {"taps",
                   {{{"name", "qtapc0ffe1"}, {"bridge", s.bridge}},
                    {{"name", "vkveth0"}, {"bridge", s.bridge}},
                    {{"name", "qtapc0ffe2"}, {"bridge", s.bridge}}}},
                  {"hosts", {ownHosts, s.Path("keep/" + s.name + "-1"), s.Hosts() + "/other-1", "hosts/" + s.name + "-1"}},
                  {"tmpdir", {ownTmp, "/", s.Path("keep/vmkiln7"), "/tmp", "tmp/vmkiln5"}}});

  const std::string by = " left by launcher 4242";
  EXPECT_EQ(Lines(RunThenStop(s).err),
            (std::vector<std::string>{
                "warning: vm: removed tap device qtapc0ffe1" + by,
                "warning: vm: tap device vkveth0" + by + ": not a name vmkiln gives a tap device (qtapHEX)" + untouched,
                "warning: vm: tap device qtapc0ffe2" + by + ": a port of bridge " + other + ", not of " + s.bridge +
                    untouched,
                "warning: vm: removed hosts file " + ownHosts + by,
                "warning: vm: hosts file " + s.Path("keep/" + s.name + "-1") + by + notHosts,
                "warning: vm: hosts file " + s.Hosts() + "/other-1" + by + notHosts,
                "warning: vm: hosts file hosts/" + s.name + "-1" + by + ": not an absolute path" + untouched,
                "warning: vm: removed temporary directory " + ownTmp + by,
                "warning: vm: temporary directory /" + by + notTmp,
                "warning: vm: temporary directory " + s.Path("keep/vmkiln7") + by + notTmp,
                "warning: vm: temporary directory /tmp" + by + notTmp,
                "warning: vm: temporary directory tmp/vmkiln5" + by + ": not an absolute path" + untouched,
            }));
  EXPECT_FALSE(LinkExists("qtapc0ffe1"));
  EXPECT_EQ(fs::read_symlink("/sys/class/net/vkveth0/master").filename(), s.bridge)
      << "the veth is still a port of the bridge";
  EXPECT_TRUE(fs::exists("/sys/class/net/" + other + "/brif/qtapc0ffe2"));
  EXPECT_EQ(ReadFile(s.Hosts() + "/other-1"), "192.0.2.99 admin\n");
  EXPECT_EQ(ReadFile(s.Path("keep/" + s.name + "-1")), "192.0.2.99 admin\n");
  EXPECT_TRUE(fs::is_directory(s.Path("keep/vmkiln7")));
  fs::remove(s.Hosts() + "/other-1");
  Ip({"link", "del", "qtapc0ffe2"});
  Ip({"link", "del", "vkveth0"});
  Ip({"link", "del", other});
  expectAllReleased(s);
}

TEST(HostFaults, AKindOfResourceThisVersionDoesNotKnowIsKeptInTheRecordForOneThatDoes) {
  Scratch s;
  s.WriteGuest(PausedGuest());
  // A record a newer vmkiln left, naming a kind of resource this one cannot reclaim.
  const json snapshot = {{"path", s.Path("snap-1.qcow2")}};
  writeRecord(s, {{"format", 2}, {"launcher", 4242}, {"snapshots", {snapshot}}});
  const std::string warning = "warning: vm: record " + runDir(s) +
                              "/host.json: unknown kinds of resource \"snapshots\" (written by another version of "
                              "vmkiln?): kept in the record, not reclaimed";
  // Warned about at every start, in the record while the guest runs and after its end.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    json whileUp;
    EXPECT_EQ(Lines(RunThenStop(s, [&] { whileUp = readRecord(s); }).err), std::vector<std::string>{warning});
    EXPECT_EQ(whileUp["snapshots"], json::array({snapshot}));
    EXPECT_EQ(whileUp["taps"].size(), 1u);
    const json left = readRecord(s);
    EXPECT_EQ(left["snapshots"], json::array({snapshot}));
    EXPECT_FALSE(left.contains("taps")) << left.dump();
    EXPECT_FALSE(left.contains("qemu")) << left.dump();
  }
  fs::remove(runDir(s) + "/host.json");
  fs::remove(runDir(s) + "/lock");
  fs::remove(runDir(s) + "/control");
  expectAllReleased(s);
}

TEST(HostFaults, RecordHoldsAbsolutePathsOnly) {
  // The definition and TMPDIR given relative to the working directory, the hosts directory relative
  // to the definition: the record names them all absolute, so that a launcher started elsewhere
  // finds them.
  Scratch s;
  std::ofstream(s.Path("user-data")) << "#cloud-config\n";
  s.WriteGuest(PausedGuest("cloud-init: {user-data: user-data}"));
  const std::string relTmp = fs::relative(s.Tmpdir()), relDef = fs::relative(s.Definition());
  ASSERT_FALSE(relTmp.starts_with("/"));
  Guest vmkiln(s, {.env = {{"TMPDIR", relTmp}}, .args = {relDef}});
  ASSERT_TRUE(vmkiln.Up());
  const auto tmp = Entries(s.Tmpdir());
  ASSERT_EQ(tmp.size(), 1u);
  const json record = readRecord(s);
  EXPECT_EQ(record["hosts"], json::array({s.Hosts() + "/" + s.name + "-1"}));
  EXPECT_EQ(record["tmpdir"], json::array({s.Tmpdir() + "/" + tmp[0]}));
  vmkiln.Signal(SIGTERM);
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
  EXPECT_EQ(vmkiln.err, "");
  expectAllReleased(s);
}

// ---- the run directory is root's, and no other user reaches into it ----

TEST(HostFaults, RunDirectoryIsRootsAndNoOtherUsers) {
  struct Case {
    std::string what;
    std::function<void(const std::string& rundir, const Scratch& s)> make;  // before the start
    std::string refusal;  // the reason after "refused: "; empty: the guest starts
  };
  const Case cases[] = {
      {"made anew", [](const std::string&, const Scratch&) {}, ""},
      {"an open one is narrowed", [](const std::string& d, const Scratch&) { fs::create_directories(d); ::chmod(d.c_str(), 0755); }, ""},
      {"writable by others", [](const std::string& d, const Scratch&) { fs::create_directories(d); ::chmod(d.c_str(), 0777); },
       "writable by group or others (mode 0777)"},
      {"writable by its group", [](const std::string& d, const Scratch&) { fs::create_directories(d); ::chmod(d.c_str(), 0770); },
       "writable by group or others (mode 0770)"},
      {"another user's",
       [](const std::string& d, const Scratch&) {
         fs::create_directories(d);
         ::chmod(d.c_str(), 0700);
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
       },
       "owned by uid 65534, not by root"},
      {"a link to another directory",
       [](const std::string& d, const Scratch& s) {
         fs::create_directories(s.Path("elsewhere"));
         fs::create_directory_symlink(s.Path("elsewhere"), d);
       },
       "a symbolic link, not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.WriteGuest(PausedGuest());
    const std::string rundir = runDir(s);
    c.make(rundir, s);
    if (!c.refusal.empty()) {
      const std::string line = "vm: run directory " + rundir + " refused: " + c.refusal;
      EXPECT_EQ(check(s), line + "\n");
      EXPECT_EQ(FatalText(RunToEnd(s)), line);
      EXPECT_THAT(Qtaps(), IsEmpty());
      EXPECT_THAT(Entries(s.Tmpdir()), IsEmpty());
      if (fs::is_directory(fs::symlink_status(rundir))) {
        EXPECT_THAT(Entries(rundir), IsEmpty());
      }
      EXPECT_THAT(Entries(s.Path("elsewhere")), IsEmpty());
      fs::remove(rundir);
      continue;
    }
    // Whatever the umask, only root (and its group) reach QEMU's socket.
    const mode_t umask = ::umask(0);
    RunThenStop(s, [&] {
      struct stat st {};
      ASSERT_EQ(::lstat(rundir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0750u);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, 0u);
      ASSERT_EQ(::lstat("/run/vmkiln", &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      EXPECT_TRUE(fs::is_socket(rundir + "/qmp.sock"));
    });
    ::umask(umask);
    expectAllReleased(s);
  }
}

// ---- a QEMU of the guest that runs without a launcher ----

TEST(HostFaults, QemuOfAKilledLauncherIsNeverRunBeside) {
  struct Case {
    std::string what;
    std::function<void(json&)> edit;  // the killed launcher's record
    std::string says;                 // with PID for QEMU's pid
  };
  const Case cases[] = {
      {"recorded", [](json&) {}, "of an earlier launcher of guest NAME still runs"},
      // Killed after QEMU started and before its pid was recorded.
      {"being started", [](json& r) { r["qemu"] = {{"starting", true}}; }, "of guest NAME runs without a launcher"},
      {"not recorded at all", [](json& r) { r.erase("qemu"); }, "of guest NAME runs without a launcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.WriteGuest(PausedGuest());
    const KilledRun killed = StartThenKill(s);
    ASSERT_GT(killed.qemu, 0);
    json record = readRecord(s);
    c.edit(record);
    writeRecord(s, record);
    const auto taps = Qtaps();
    const std::string pid = std::to_string(killed.qemu);
    std::string says = c.says;
    says.replace(says.find("NAME"), 4, s.name);
    const std::string line = "vm: QEMU (pid " + pid + ") " + says + ": stop it (kill " + pid + ") and start again";
    EXPECT_EQ(check(s), line + "\n");
    EXPECT_EQ(FatalText(RunToEnd(s)), line);
    // --status (and so the OCF agent) and --list show it too.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--status", "--json", s.name},
                                                 std::vector<std::string>{"--list", "--json"}}) {
      Child status(VMKILN_BINARY, args);
      EXPECT_EQ(status.Finish().Text(), "exit status 0");
      json shown = json::parse(status.Output(), nullptr, false);
      if (shown.is_array())
        for (const auto& g : json(shown))
          if (g.value("name", "") == s.name) shown = g;
      EXPECT_EQ(shown.value("qemu", 0), killed.qemu) << args.front() << ": " << status.Output();
      EXPECT_THAT(shown.value("state", ""), testing::StartsWith("left")) << status.Output();
    }
    EXPECT_EQ(Qtaps(), taps);
    EXPECT_EQ(readRecord(s), record);

    // Once it is gone the next start reclaims, its socket left behind replaced by its own QEMU's.
    ::kill(killed.qemu, SIGKILL);
    ASSERT_TRUE(ProcessGone(killed.qemu));
    EXPECT_TRUE(fs::is_socket(runDir(s) + "/qmp.sock")) << "a socket of the killed QEMU is left";
    EXPECT_EQ(check(s, "exit status 0"), "");
    const auto said = Lines(RunThenStop(s).err);
    EXPECT_THAT(said, IsSupersetOf({"warning: vm: removed tap device " + taps.at(0) + " left by launcher " +
                                    std::to_string(killed.launcher)}));
    expectAllReleased(s);
  }
}

// The record cannot take QEMU's pid (the run directory's file system full at that moment): the
// start ends with QEMU killed and the host released, rather than leave a QEMU no record names.
TEST(HostFaults, QemuWhosePidTheRecordCannotTakeEndsTheStart) {
  Scratch s;
  s.WriteGuest(PausedGuest());
  const std::string rundir = runDir(s);
  fs::create_directories(rundir);
  ASSERT_EQ(::mount("tmpfs", rundir.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{rundir};
  // Opened before the run directory is watched: the fill opens nothing there.
  base::Fd fill(::open((rundir + "/fill").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(fill) << std::strerror(errno);
  // Every open in the run directory waits for the test's answer, so that the file system fills up
  // exactly when the launcher, its QEMU started, writes the record that names QEMU's pid.
  base::Fd watch(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(watch) << std::strerror(errno);
  ASSERT_EQ(::fanotify_mark(watch.Get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, rundir.c_str()), 0)
      << std::strerror(errno);
  Launcher vmkiln(s);
  ASSERT_TRUE(vmkiln.Started());
  const std::string children = "/proc/" + std::to_string(vmkiln.Pid()) + "/task/" + std::to_string(vmkiln.Pid()) + "/children";
  pid_t qemu = 0;
  while (qemu == 0) {
    pollfd p{watch.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the launcher did not record QEMU's pid";
    alignas(fanotify_event_metadata) char buf[4096];
    const ssize_t n = ::read(watch.Get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << std::strerror(errno);
    size_t left = static_cast<size_t>(n);
    for (auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(ev, left); ev = FAN_EVENT_NEXT(ev, left)) {
      const base::Fd file(ev->fd);
      const std::string path = fs::read_symlink("/proc/self/fd/" + std::to_string(ev->fd)).string();
      // The record's new file, written while the launcher has a child: QEMU's pid.
      if (qemu == 0 && ev->pid == vmkiln.Pid() && path == rundir + "/host.json.new") {
        std::istringstream(ReadFile(children)) >> qemu;
        if (qemu > 0) {
          const std::string zeros(4096, '\0');
          while (::write(fill.Get(), zeros.data(), zeros.size()) > 0) {
          }
          EXPECT_EQ(errno, ENOSPC);
        }
      }
      fanotify_response allow{ev->fd, FAN_ALLOW};
      ASSERT_EQ(::write(watch.Get(), &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
    }
  }
  // Opens still coming are let through once nothing watches any more.
  watch.Reset();
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 1");
  EXPECT_THAT(FatalText(vmkiln.err), testing::AllOf(testing::HasSubstr(rundir + "/host.json"),
                                                    testing::HasSubstr("no space left on device")));
  ExpectReleased(s, qemu);
  EXPECT_FALSE(fs::exists(rundir + "/lock"));
  EXPECT_FALSE(fs::exists(rundir + "/host.json"));
}

TEST(HostFaults, CheckNamesARecordAStartCannotRead) {
  struct Case {
    std::string what;
    std::function<void(const std::string& record)> make;
    std::string error;  // of reading it
  };
  const Case cases[] = {
      {"not JSON", [](const std::string& r) { std::ofstream(r) << "not json\n"; }, "", },
      {"a link", [](const std::string& r) { fs::create_symlink("/etc/passwd", r); }, "a symbolic link, not followed"},
      {"a FIFO", [](const std::string& r) { ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.WriteGuest(PausedGuest());
    fs::create_directories(runDir(s));
    const std::string record = runDir(s) + "/host.json";
    c.make(record);
    const auto said = Lines(check(s));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_THAT(said[0], testing::StartsWith("vm: record " + record + ": " + c.error));
    EXPECT_THAT(said[0], testing::EndsWith("; a start sets it aside as " + record +
                                           ".unreadable and reclaims nothing it names: remove what it names (tap "
                                           "devices, hosts files, temporary directories) by hand"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(record))) << "the check changes nothing";
  }
}

// ---- what a reclaim cannot remove yet ----

TEST(HostFaults, TapDeviceStillHeldStaysInTheRecordUntilItIsGone) {
  Scratch s;
  s.WriteGuest(PausedGuest());
  Ip({"tuntap", "add", "dev", "qtapc0ffe3", "mode", "tap"});
  Ip({"link", "set", "qtapc0ffe3", "master", s.bridge});
  base::Fd held = holdTap("qtapc0ffe3");
  const json left = {{"name", "qtapc0ffe3"}, {"bridge", s.bridge}};
  writeRecord(s, {{"format", 1}, {"launcher", 4242}, {"taps", {left}}});

  // The first start cannot delete it: out of its bridge, it stays in the record, and each release
  // tries again.
  Guest first(s);
  ASSERT_TRUE(first.Up());
  const json record = readRecord(s);
  ASSERT_GE(record["taps"].size(), 2u);
  EXPECT_EQ(record["taps"][0], left);
  EXPECT_FALSE(fs::exists("/sys/class/net/qtapc0ffe3/master"));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Finish().Text(), "exit status 143");
  EXPECT_TRUE(ProcessGone(first.qemu));
  const auto said = Lines(first.err);
  ASSERT_EQ(said.size(), 2u) << first.err;
  EXPECT_THAT(said[0], testing::StartsWith("warning: vm: tap device qtapc0ffe3 left by launcher 4242: "));
  EXPECT_THAT(said[1], testing::StartsWith("error: "));
  EXPECT_THAT(said[1], testing::HasSubstr("device or resource busy"));
  EXPECT_EQ(readRecord(s)["taps"], json::array({left}));
  EXPECT_TRUE(LinkExists("qtapc0ffe3"));
  // The record stays for the next start; the control socket and the lock were the ended launcher's
  // alone, and are gone all the same.
  EXPECT_THAT(Entries(runDir(s)), testing::ElementsAre("host.json"));

  // Let go of, it is the next start's to remove.
  held.Reset();
  EXPECT_EQ(Lines(RunThenStop(s).err),
            std::vector<std::string>{"warning: vm: removed tap device qtapc0ffe3 left by launcher " + std::to_string(first.Pid())});
  expectAllReleased(s);
}

// ---- the seed ----

TEST(HostFaults, SeedFilesAreSmallRegularFiles) {
  struct Case {
    std::string what;
    std::string userData;  // in the definition
    std::function<void(const std::string& path)> make;
    std::string why;
  };
  const Case cases[] = {
      {"a FIFO", "user-data", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a device", "/dev/zero", nullptr, "not a regular file"},
      {"a directory", "user-data", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
      {"larger than the limit", "user-data",
       [](const std::string& p) {
         std::ofstream(p) << "#cloud-config\n";
         fs::resize_file(p, (16u << 20) + 1);
       },
       "larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    const std::string path = c.userData.starts_with("/") ? c.userData : s.Path(c.userData);
    if (c.make) c.make(path);
    s.WriteGuest(PausedGuest("cloud-init: {user-data: " + c.userData + "}"));
    const std::string line = "vm: cloud-init: user-data: " + path + ": " + c.why;
    EXPECT_THAT(Lines(check(s)), testing::Contains(line));
    EXPECT_EQ(FatalText(RunToEnd(s)), line);
    expectAllReleased(s);
  }
}

TEST(HostFaults, LauncherKilledWhileTheSeedIsBuiltLeavesItsStagingToTheNextStart) {
  Scratch s;
  std::ofstream(s.Path("user-data")) << "#cloud-config\n";
  s.WriteGuest(PausedGuest("cloud-init: {user-data: user-data}"));
  BlockedGenisoimage seed(s);
  pid_t launcher = 0;
  {
    Guest vmkiln(s, {.env = seed.Env(), .pidfile = false, .running = false});
    ASSERT_TRUE(vmkiln.Up());
    const pid_t tool = seed.WaitBlocked();
    ASSERT_GT(tool, 0);
    // The files are staged inside the launcher's own temporary directory.
    const auto tmp = Entries(s.Tmpdir());
    ASSERT_EQ(tmp.size(), 1u);
    const auto staged = Entries(s.Tmpdir() + "/" + tmp[0]);
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_THAT(staged[0], testing::StartsWith("genisoimage"));
    launcher = vmkiln.Pid();
    ::kill(launcher, SIGKILL);
    vmkiln.WaitExit();
    seed.Release();
    ASSERT_TRUE(ProcessGone(tool));
  }
  const auto said = Lines(RunThenStop(s).err);
  EXPECT_THAT(said, testing::Contains(testing::StartsWith("warning: vm: removed temporary directory " + s.Tmpdir() +
                                                          "/vmkiln")));
  EXPECT_EQ(said.size(), 3u) << "the tap device, the hosts file and the temporary directory";
  expectAllReleased(s);
}

// ---- hosts files: only those the launcher wrote go ----

TEST(HostFaults, HostsFileOfANicDnsmasqSkipsIsTheAdministrators) {
  struct Case {
    std::string what;
    std::string settings;
    std::string fatal;  // empty: the guest runs and is stopped
  };
  const Case cases[] = {
      {"a guest that ran", "", ""},
      {"a start that failed", "cloud-init: {user-data: none}\n", "vm: cloud-init: user-data: stat DIR/none: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.WriteGuest(c.settings + R"(
enable-kvm: false
shutdown-timeout: 0
drives: [{file: disk.qcow2, format: qcow2}]
dnsmasq-hostsdir: hosts
additional-args: [-S, -pidfile, DIR/qemu.pid]
nics:
  - {tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:10}, network: {addresses: [192.0.2.10/24]}}
  - {tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:11}, network: {dnsmasq-skip: true}}
)");
    const std::string mine = s.Hosts() + "/" + s.name + "-2";
    std::ofstream(mine) << "192.0.2.99 " << s.name << "\n";
    if (c.fatal.empty()) {
      EXPECT_EQ(RunThenStop(s).err, "");
    } else {
      std::string fatal = c.fatal;
      fatal.replace(fatal.find("DIR"), 3, s.dir);
      EXPECT_EQ(FatalText(RunToEnd(s)), fatal);
    }
    EXPECT_EQ(Entries(s.Hosts()), std::vector<std::string>{s.name + "-2"});
    EXPECT_EQ(ReadFile(mine), "192.0.2.99 " + s.name + "\n");
    fs::remove(mine);
    expectAllReleased(s);
  }
}

TEST(HostFaults, ALinkPlantedAtAHostsFileIsReplacedNotFollowed) {
  Scratch s;
  s.WriteGuest(PausedGuest());
  // Root's own file, which the link planted at the guest's hosts file points at.
  const std::string secret = s.Path("secret"), hostsFile = s.Hosts() + "/" + s.name + "-1";
  std::ofstream(secret) << "root:only\n";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(secret.c_str(), hostsFile.c_str()), 0);
  EXPECT_EQ(RunThenStop(s, [&] {
              EXPECT_FALSE(fs::is_symlink(hostsFile));
              EXPECT_EQ(ReadFile(hostsFile), "192.0.2.10 " + s.name + "\n");
              EXPECT_EQ(Entries(s.Hosts()), std::vector<std::string>{s.name + "-1"});
            }).err,
            "");
  EXPECT_EQ(ReadFile(secret), "root:only\n");
  expectAllReleased(s);
}

TEST(HostFaults, AHostsDirectoryOtherUsersCanWriteIsRefused) {
  struct Case {
    std::string what;
    mode_t mode;
    uid_t owner;
  };
  for (const auto& c : {Case{"writable by all, no sticky bit", 0777, 0}, Case{"writable by all, sticky", 01777, 0},
                        Case{"writable by its group", 0775, 0}, Case{"owned by nobody", 0755, 65534}}) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.WriteGuest(PausedGuest());
    ASSERT_EQ(::chmod(s.Hosts().c_str(), c.mode), 0);
    ASSERT_EQ(::chown(s.Hosts().c_str(), c.owner, 0), 0);
    const std::string refusal = "vm: hosts directory " + s.Hosts() + ": writable by users other than root";
    EXPECT_EQ(Lines(check(s)), std::vector<std::string>{refusal});
    EXPECT_EQ(FatalText(RunToEnd(s)), refusal);
    EXPECT_THAT(Entries(s.Hosts()), IsEmpty());
    expectAllReleased(s);
  }
}

}  // namespace
}  // namespace vmkiln::test
