// vmkiln --check, --plan, --help and --version, as an administrator uses them before a start.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/child.h"
#include "support/iso.h"
#include "support/netns.h"
#include "system/launcher.h"
#include "version.h"

namespace vmkiln::test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;
namespace fs = std::filesystem;

// Runs the commands that inspect a definition and compares their output with expected text or with
// what a real start does. vmkilnWith runs the binary once and returns both streams and the status
// as text, while Scratch supplies the directory, the bridge and the definition file. The check
// tests plant mistakes or a running guest and look for the matching lines. The plan test has to
// take its plan before it starts the guest, because it first confirms that planning left no run
// directory and no tap device behind.
struct Output {
  std::string out, err;
  std::string status;
};

// Runs vmkiln with `args`; standard output and standard error apart.
Output vmkilnWith(const Scratch& s, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  base::ProcessSpec launch;
  launch.program = VMKILN_BINARY;
  launch.args = std::move(args);
  launch.env = EnvironWith(env);
  // Standard error goes to a file that is truncated on each call, so a test can call this
  // repeatedly and see just the latest run's messages.
  base::Fd err(::open(s.Path("err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  launch.stderrFd = err.Get();
  base::ExitStatus st;
  Output o;
  o.out = RunOutput(launch, &st);
  o.status = st.Text();
  o.err = ReadFile(s.Path("err.log"));
  return o;
}

TEST(Commands, HelpVersionAndUsage) {
  Scratch s;
  auto help = vmkilnWith(s, {"--help"});
  EXPECT_EQ(help.status, "exit status 0");
  EXPECT_THAT(help.out, testing::StartsWith("usage: vmkiln config.yml\n"));
  for (const char* word : {"--check", "--plan [--json]", "--version", "SIGHUP", "SIGUSR1", "130, 143"})
    EXPECT_THAT(help.out, HasSubstr(word));
  EXPECT_LE(Lines(help.out).size(), 40u) << "more than a screen";

  auto version = vmkilnWith(s, {"--version"});
  EXPECT_EQ(version.status, "exit status 0");
  EXPECT_EQ(version.out, std::string("vmkiln ") + VMKILN_VERSION + "\n");

  EXPECT_EQ(vmkilnWith(s, {}).err, "usage: vmkiln config.yml\n");
  auto bare = vmkilnWith(s, {"--check"});
  EXPECT_EQ(bare.status, "exit status 2");
  EXPECT_EQ(bare.err, "usage: vmkiln --check config.yml\n");
  // With --json but no definition path the command line is still incomplete, so this is a usage
  // error, status 2, and not a failed load.
  EXPECT_EQ(vmkilnWith(s, {"--plan", "--json"}).status, "exit status 2");
}

TEST(Commands, CheckReportsEveryProblemAndChangesNothing) {
  Scratch s;
  // The loopback interface exists but is no bridge, so it gives a different message from nosuchbr,
  // which does not exist at all.
  const std::string notABridge = "lo";
  s.WriteDefinition(R"(
run-as: vmkiln-nosuchuser
ram: 2g
drives: [{file: none.qcow2}, {file: a.img, cache: sometimes}]
nics:
  - {tap: {bridge: nosuchbr, mac-address: 52:54:00:12:34:56}}
  - {tap: {bridge: )" + notABridge + R"(, mac-address: 52:54:00:12:34:57}}
  - {tap: {bridge: BRIDGE}}
dnsmasq-hostsdir: nohosts
cloud-init: {user-data: none-user-data}
backup-config: hooks.conf
backup-dir: DIR/nobackups
healthchecks-ping-url: http://127.0.0.1:1/key
)");
  // One mistake can give two lines: the third NIC's missing MAC address is reported for the NIC
  // and again for cloud-init. The order is free, but a missing or additional line fails the
  // comparison.
  const std::vector<std::string> want = {
      "vm: invalid RAM size: 2g",
      "drive 1: stat " + s.Path("none.qcow2") + ": no such file or directory",
      "drive 2: qemu: drive.cache: invalid value: \"sometimes\"",
      "nic 1: bridge nosuchbr: no such interface",
      "nic 2: bridge " + notABridge + ": not a bridge",
      "nic 3: qemu: nic.tap.mac-address: parameter is required",
      "cloud-init: qemu: nic.tap.mac-address: parameter is required",
      "vm: cloud-init: user-data: stat " + s.Path("none-user-data") + ": no such file or directory",
      "user: unknown user vmkiln-nosuchuser",
      "dnsmasq-hostsdir " + s.Path("nohosts") + ": no such directory",
      "exec: \"backup\": executable file not found in $PATH",
      "backup-dir " + s.Path("nobackups") + ": no such directory",
  };
  auto r = vmkilnWith(s, {"--check", s.Definition()});
  EXPECT_EQ(r.status, "exit status 1");
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(Lines(r.err), UnorderedElementsAreArray(want));
  EXPECT_FALSE(fs::exists("/run/vmkiln/" + s.name));
  EXPECT_THAT(Qtaps(), IsEmpty());

  // A definition a start would take: nothing to say.
  s.MakeDisk("disk.qcow2");
  fs::create_directory(s.Hosts());
  s.WriteDefinition(R"(
drives: [{file: disk.qcow2}]
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}}]
dnsmasq-hostsdir: hosts
)");
  r = vmkilnWith(s, {"--check", s.Definition()});
  EXPECT_EQ(r.status, "exit status 0");
  // Joining the two streams lets one comparison prove that both are empty.
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(fs::exists("/run/vmkiln/" + s.name));
}

TEST(Commands, CheckNamesTheLauncherThatRunsTheGuest) {
  Scratch s;
  // With -S QEMU starts with its CPUs paused, so the disk needs no operating system; the test
  // needs just a launcher that holds the guest.
  s.WriteGuest(R"(
enable-kvm: false
shutdown-timeout: 0
drives: [{file: disk.qcow2, format: qcow2}]
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}}]
additional-args: [-S]
)");
  Guest vmkiln(s, {.pidfile = false});
  ASSERT_TRUE(vmkiln.Up());
  auto r = vmkilnWith(s, {"--check", s.Definition()});
  EXPECT_EQ(r.status, "exit status 1");
  EXPECT_EQ(r.err, "vm: guest " + s.name + " is run by another launcher (pid " + std::to_string(vmkiln.Pid()) + ")\n");
  vmkiln.Signal(SIGTERM);
  // 143 is 128 plus 15, the number of SIGTERM.
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
}

TEST(Commands, CheckNamesABackupDirectoryTheRunAsUserCannotWrite) {
  // QEMU writes the backups, as the run-as user.
  struct Case {
    const char* what;
    mode_t mode;
    // The uid 65534 has to be that of nobody, the run-as user in the definition, for the third
    // case to hold.
    uid_t owner;
    // Whether the check is expected to complain about the directory.
    bool named;
  };
  // Mode 0755 owned by root gives nobody read and search permission but no write, so the line is
  // expected. In 01777 the write bit for others is set, and the sticky bit limits just deletion
  // and renaming. In 0700 the owner's bits apply, as nobody owns the directory.
  const Case cases[] = {
      {"root's, open to read only", 0755, 0, true},
      {"root's, open to all", 01777, 0, false},
      {"the run-as user's own", 0700, 65534, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.MakeDisk("disk.qcow2");
    const std::string dir = s.Path("backups");
    fs::create_directory(dir);
    // A group of -1 leaves the directory's group unchanged.
    ASSERT_EQ(::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    fs::permissions(dir, static_cast<fs::perms>(c.mode));
    s.WriteDefinition(R"(
run-as: nobody
drives: [{file: disk.qcow2}]
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}}]
backup-config: hooks.conf
backup-dir: DIR/backups
)");
    const auto said = Lines(vmkilnWith(s, {"--check", s.Definition()}).err);
    // Just this line is looked for, because the definition has other problems that may be reported
    // too, such as backups without a ping URL.
    const std::string line = "backup-dir " + dir + ": not writable by the run-as user nobody";
    if (c.named)
      EXPECT_THAT(said, testing::Contains(line));
    else
      EXPECT_THAT(said, testing::Not(testing::Contains(line)));
  }
}

// The plan is what a start then does: the same QEMU arguments (but for the tap device names and the
// temporary directory's number, drawn at start), hosts files and seed documents.
TEST(Commands, PlanIsWhatAStartDoes) {
  Scratch s;
  s.MakeDisk("disk.qcow2");
  fs::create_directory(s.Path("seed"));
  std::ofstream(s.Path("seed/user-data")) << "#cloud-config\n";
  s.WriteDefinition(R"(
enable-kvm: false
shutdown-timeout: 0
drives: [{file: disk.qcow2, format: qcow2}]
nics:
  - {tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}, network: {addresses: [192.0.2.10/24, "fd00::10/64"]}}
  - {tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:57}, network: {dnsmasq-skip: true}}
dnsmasq-hostsdir: hosts
cloud-init: {user-data: seed/user-data}
additional-args: [-S, -pidfile, DIR/qemu.pid, -name, "it's a test"]
)");
  fs::create_directory(s.Hosts());
  auto text = vmkilnWith(s, {"--plan", s.Definition()}, {{"TMPDIR", s.Tmpdir()}});
  EXPECT_EQ(text.status, "exit status 0");
  // The text form quotes arguments for a shell: the apostrophe in "it's a test" closes the quoted
  // part, is added escaped, and a new quoted part opens.
  EXPECT_THAT(text.out, HasSubstr("'it'\\''s a test'"));
  auto r = vmkilnWith(s, {"--plan", "--json", s.Definition()}, {{"TMPDIR", s.Tmpdir()}});
  ASSERT_EQ(r.status, "exit status 0") << r.err;
  const auto plan = nlohmann::json::parse(r.out);
  EXPECT_FALSE(fs::exists("/run/vmkiln/" + s.name));
  EXPECT_THAT(Qtaps(), IsEmpty());
  ASSERT_EQ(plan["nics"].size(), 2u);
  EXPECT_EQ(plan["nics"][0]["hostsContent"], "192.0.2.10 " + s.name + "\nfd00::10 " + s.name + "\n");
  // The second NIC sets dnsmasq-skip, so the plan holds null in place of a hosts file.
  EXPECT_TRUE(plan["nics"][1]["hostsFile"].is_null());

  Guest vmkiln(s);
  ASSERT_TRUE(vmkiln.Up());
  std::vector<std::string> args = Cmdline(vmkiln.qemu);
  ASSERT_FALSE(args.empty());
  args.erase(args.begin());  // the program
  const auto taps = Qtaps();
  const auto tmp = Entries(s.Tmpdir());
  // A single entry is required because tmp[0] is taken below as the name drawn for the temporary
  // directory.
  ASSERT_EQ(tmp.size(), 1u);
  std::vector<std::string> planned = plan["qemu"]["args"];
  // The drawn names, in the order QEMU got them.
  ASSERT_EQ(args.size(), planned.size());
  // Counts the device names filled in, one for each of the two NICs.
  size_t tap = 0;
  for (size_t i = 0; i < planned.size(); ++i) {
    auto& a = planned[i];
    // The placeholder is 12 characters long and may occur more than once in an argument. It is
    // replaced before the device name is looked up, so that offsets in the planned argument also
    // fit the real one.
    for (size_t at; (at = a.find("vmkilnNUMBER")) != std::string::npos;) a.replace(at, 12, tmp[0]);
    const auto at = a.find("ifname=qtapHEX,");
    if (at == std::string::npos) continue;
    // Skips the 7 characters of "ifname=" and reads up to the next comma. With at 10 and the comma
    // at 25, the name is the 25 - 10 - 7 = 8 characters from position 17.
    const std::string name = args[i].substr(at + 7, args[i].find(',', at) - at - 7);
    // The name is copied from the real arguments into the plan, so the final comparison cannot
    // catch a wrong one; it has to match a tap device that exists on the host.
    EXPECT_TRUE(std::find(taps.begin(), taps.end(), name) != taps.end()) << name;
    a.replace(at + 7, 7, name);
    ++tap;
  }
  EXPECT_EQ(tap, 2u);
  EXPECT_EQ(args, planned);
  EXPECT_EQ(ReadFile(s.Hosts() + "/" + s.name + "-1"), plan["nics"][0]["hostsContent"].get<std::string>());
  const std::string iso = s.Tmpdir() + "/" + tmp[0] + "/cloud-init.iso";
  for (const char* doc : {"network-config", "meta-data"})
    EXPECT_EQ(IsoFile(iso, doc), plan["seed"]["files"][doc]["content"].get<std::string>()) << doc;
  // For user-data the plan is checked for the path of the source file, where the two documents
  // above are compared by content.
  EXPECT_EQ(plan["seed"]["files"]["user-data"]["copiedFrom"].get<std::string>(), s.Path("seed/user-data"));
  // These paths are checked while the launcher still runs, so this has to stay ahead of the
  // SIGTERM below.
  EXPECT_TRUE(fs::is_directory(plan["runDir"].get<std::string>()));
  for (const char* key : {"qmpSocket", "controlSocket"}) EXPECT_TRUE(fs::is_socket(plan[key].get<std::string>())) << key;
  for (const char* key : {"lock", "record"}) EXPECT_TRUE(fs::is_regular_file(plan[key].get<std::string>())) << key;
  // The text and JSON plans come from separate runs and have to name the same control socket.
  EXPECT_THAT(text.out, HasSubstr("control socket  " + plan["controlSocket"].get<std::string>() + "\n"));

  vmkiln.Signal(SIGTERM);
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
}

}  // namespace
}  // namespace vmkiln::test
