// Incremental backups with the built launcher and real QEMU: chains of a full backup and the
// increments after it, made from QEMU's dirty bitmaps, handed to a hook that keeps them as the
// README shows, and restored with qemu-img into images identical to the drives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "definition/names.h"
#include "support/child.h"
#include "support/http_recorder.h"
#include "support/netns.h"
#include "system/launcher.h"

namespace vmkiln::test {
namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
namespace fs = std::filesystem;

// The README's hook (the shell script after "### Incremental backups"), keeping each file in
// DIR/store on top of the one before it, with one line for each file written to DIR/hook.log first
// (its name and the four BACKUP_ variables) and, last, a wait while DIR/hold exists.
std::string readmeHook() {
  const std::string readme = ReadFile(std::string(VMKILN_SOURCE_DIR) + "/README.md");
  const size_t section = readme.find("### Incremental backups");
  const size_t start = readme.find("```sh\n#!/bin/sh\n", section);
  const size_t end = readme.find("```\n", start + 5);
  if (section == std::string::npos || start == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "the README shows no hook for incremental backups";
    return "";
  }
  std::string body = readme.substr(start + 16, end - start - 16);  // without the fence and the #! line
  for (size_t at; (at = body.find("/srv/backup")) != std::string::npos;) body.replace(at, 11, "DIR/store");
  return "#!/bin/sh\necho \"$2 $BACKUP_KIND $BACKUP_CHAIN $BACKUP_SEQ $BACKUP_PARENT\" >> DIR/hook.log\n" + body +
         "while [ -e DIR/hold ]; do sleep 0.05; done\n";
}

// One line of the hook's log.
struct Handed {
  std::string name, kind, chain, seq, parent;
};

Handed handedOf(const std::string& line) {
  Handed h;
  std::istringstream in(line);
  in >> h.name >> h.kind >> h.chain >> h.seq >> h.parent;
  return h;
}

// The bytes of `image` that hold data of its own (not left to a backing file, not zero).
int64_t dataBytes(const std::string& image) {
  std::string out;
  EXPECT_EQ(Run({"qemu-img", "map", "-U", "--output=json", image}, &out), 0) << out;
  int64_t n = 0;
  const json map = json::parse(out, nullptr, false);
  if (!map.is_array()) return -1;
  for (const auto& e : map)
    if (e.value("data", false) && e.value("depth", 0) == 0) n += e.value("length", int64_t{0});
  return n;
}

// The names and flags of the persistent dirty bitmaps in a qcow2 image: "NAME: in-use auto".
std::vector<std::string> bitmapsIn(const std::string& image) {
  std::string out;
  EXPECT_EQ(Run({"qemu-img", "info", "-U", "--output=json", image}, &out), 0) << out;
  std::vector<std::string> found;
  const json info = json::parse(out, nullptr, false);
  if (info.is_discarded()) return found;
  for (const auto& b : info["format-specific"]["data"].value("bitmaps", json::array())) {
    std::string line = b.value("name", "") + ":";
    for (const auto& f : b["flags"]) line += " " + f.get<std::string>();
    found.push_back(line);
  }
  return found;
}

class Incremental : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(s.Path("backups"));
    fs::permissions(s.Path("backups"), fs::perms::all);  // QEMU writes there as nobody
    fs::create_directories(s.Path("store"));
    s.WriteProgram("backup", readmeHook());
  }

  // The guest with `drives`, paused: only the test's writes change its disks. It never answers the
  // power button: a stop has QEMU asked to quit at once (shutdown-timeout 0). Or, `booted`, the
  // tiny guest with its command channel, up to its ready line.
  void start(const std::string& drives, bool booted = false) {
    const std::string machine =
        booted ? R"(ram: 256M
shutdown-timeout: 30
additional-args: [-kernel, GUEST/vmlinuz, -initrd, GUEST/initrd.img, -append, "console=ttyS0 quiet vmkiln.commands",
                  -serial, "file:DIR/serial.log", -serial, "unix:DIR/cmd.sock,server=on,wait=off",
                  -qmp, "unix:DIR/mon.sock,server,nowait", -pidfile, DIR/qemu.pid]
)"
               : R"(shutdown-timeout: 0
additional-args: [-S, -qmp, "unix:DIR/mon.sock,server,nowait", -pidfile, DIR/qemu.pid]
)";
    s.WriteDefinition(machine + R"(
enable-kvm: false
backup-mode: incremental
backup-speed: 1073741824
backup-config: hooks.conf
backup-dir: DIR/backups
healthchecks-ping-url: )" + http.Url("/ping/") + R"(
drives: )" + drives + R"(
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}}]
)");
    vmkiln = std::make_unique<Guest>(s, StartOptions{.env = {{"PATH", PathWith(s.Bin())}}, .monitor = true});
    ASSERT_TRUE(vmkiln->Up());
    if (!booted) return;
    ASSERT_TRUE(WaitFileContains(s.Path("serial.log"), "vmkiln-guest: ready"));
    guest = std::make_unique<GuestCommands>(s.Path("cmd.sock"));
    ASSERT_TRUE(guest->Ready());
  }

  // The launcher ends by SIGTERM; nothing of it is left.
  void stop() {
    vmkiln->Signal(SIGTERM);
    EXPECT_EQ(vmkiln->Finish().Text(), "exit status 143");
    EXPECT_TRUE(ProcessGone(vmkiln->qemu));
    EXPECT_THAT(Qtaps(), IsEmpty());
    EXPECT_THAT(Entries(s.Path("backups")), IsEmpty());
  }

  // vmkiln --backup [--full]: its status; the files handed over since the last call.
  std::vector<Handed> backup(bool full = false, const std::string& status = "exit status 0") {
    std::vector<std::string> args = {"--backup"};
    if (full) args.push_back("--full");
    args.push_back(s.name);
    Child c(VMKILN_BINARY, args);
    EXPECT_EQ(c.Finish().Text(), status) << c.Output();
    // The service manager's part: read, so that the notification socket never fills up.
    (void)vmkiln->Notes();
    std::vector<Handed> now;
    std::ifstream in(s.Path("hook.log"));
    size_t n = 0;
    for (std::string l; std::getline(in, l); ++n)
      if (n >= seen) now.push_back(handedOf(l));
    seen = n;
    return now;
  }

  // Runs the qemu-io command `io` on drive `node` through the guest's own device, as the guest's
  // reads and writes reach QEMU.
  void qemuIo(const std::string& node, const std::string& io) {
    const json blocks = json::parse(vmkiln->mon->Execute("query-block"), nullptr, false);
    std::string qdev;
    for (const auto& b : blocks.value("return", json::array()))
      if (b.contains("inserted") && b["inserted"].value("node-name", "") == node) qdev = b.value("qdev", "");
    ASSERT_FALSE(qdev.empty()) << "no device for " << node;
    const std::string line = "qemu-io -d " + qdev + " \"" + io + "\"";
    const json r = json::parse(vmkiln->mon->Execute("human-monitor-command", json{{"command-line", line}}.dump()));
    EXPECT_EQ(r, json({{"return", ""}})) << line;
  }

  // Writes `kib` KiB of the byte `pattern` at `offsetKib` KiB of drive `node`.
  void write(const std::string& node, int offsetKib, int kib, int pattern) {
    qemuIo(node, "write -P " + std::to_string(pattern) + " " + std::to_string(offsetKib) + "k " + std::to_string(kib) + "k");
  }

  // The names of the dirty bitmaps QEMU has on drive `node`.
  std::vector<std::string> bitmapsOf(const std::string& node) {
    const json nodes = json::parse(vmkiln->mon->Execute("query-named-block-nodes", R"({"flat": true})"), nullptr, false);
    std::vector<std::string> names;
    for (const auto& n : nodes.value("return", json::array()))
      if (n.value("node-name", "") == node)
        for (const auto& b : n.value("dirty-bitmaps", json::array())) names.push_back(b.value("name", ""));
    return names;
  }

  // Restores the chain whose last file the store holds as `last` and compares it with `drive`, the
  // image of node `node` (whose caches QEMU writes out first, so that the file shows what the
  // guest sees).
  void expectRestored(const std::string& last, const std::string& drive, const std::string& node) {
    ASSERT_NO_FATAL_FAILURE(qemuIo(node, "flush"));
    const std::string restored = s.Path("restored.qcow2");
    fs::remove(restored);
    std::string out;
    // As the README restores a chain.
    ASSERT_EQ(test::Run({"qemu-img", "convert", "-O", "qcow2", s.Path("store/" + last + ".qcow2"), restored}, &out), 0)
        << out;
    EXPECT_EQ(test::Run({"qemu-img", "compare", "-U", s.Path(drive), restored}, &out), 0) << last << ": " << out;
  }

  std::string status(bool asJson = false) {
    Child c(VMKILN_BINARY, asJson ? std::vector<std::string>{"--status", "--json", s.name}
                                  : std::vector<std::string>{"--status", s.name});
    EXPECT_EQ(c.Finish().Text(), "exit status 0");
    return c.Output();
  }

  // The line a full copy of drive `n` gets, for the chain it starts.
  std::string fullLine(int n, const std::string& chain, const std::string& why) const {
    return "warning: vm: backup of drive " + std::to_string(n) + " (" + definition::BackupName(s.name, n - 1) +
           "): a full copy, chain " + chain + ": " + why + "\n";
  }

  std::string file(int drive, const std::string& chain, int seq) const {
    return definition::ChainBackupName(definition::BackupName(s.name, drive - 1), chain, seq);
  }

  HttpRecorder http;
  Scratch s;
  std::unique_ptr<Guest> vmkiln;
  std::unique_ptr<GuestCommands> guest;
  size_t seen = 0;
};

// The guest's own writes, with the booted tiny guest: its full backup, what it wrote in an
// increment, an increment of nothing; the chain restored is the drive as the guest left it.
TEST_F(Incremental, WritesOfTheRunningGuestAreInItsChain) {
  ASSERT_NO_FATAL_FAILURE(s.MakeDisk("data.qcow2", 1));
  ASSERT_NO_FATAL_FAILURE(start("[{file: data.qcow2, format: qcow2, backup: true}]", true));
  const auto full = backup();
  ASSERT_EQ(full.size(), 1u);
  const std::string chain = full[0].chain;
  EXPECT_EQ(full[0].kind, "full");

  EXPECT_EQ(guest->Run("write /dev/vda 3072 512"), "done write");
  EXPECT_EQ(guest->Run("write /dev/vda 12288 128"), "done write");
  const auto written = backup();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].name, file(1, chain, 1));
  EXPECT_EQ(written[0].kind, "incremental");
  const int64_t bytes = dataBytes(s.Path("store/" + written[0].name + ".qcow2"));
  EXPECT_GE(bytes, 640 * 1024);
  EXPECT_LE(bytes, 640 * 1024 + 2 * 65536) << "no more than the clusters the guest wrote";

  const auto nothing = backup();
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_EQ(nothing[0].name, file(1, chain, 2));
  EXPECT_EQ(dataBytes(s.Path("store/" + nothing[0].name + ".qcow2")), 0);
  expectRestored(nothing[0].name, "data.qcow2", "drive0");

  // The guest powers off at the stop; QEMU closes the image with the chain's bitmap in it.
  Child stopping(VMKILN_BINARY, {"--stop", s.name});
  EXPECT_EQ(stopping.Finish().Text(), "exit status 0");
  EXPECT_EQ(stopping.Output(), "powered off\n");
  EXPECT_EQ(vmkiln->Finish().Text(), "exit status 143");
  EXPECT_EQ(vmkiln->err, fullLine(1, chain, "no earlier backup"));
  EXPECT_THAT(bitmapsIn(s.Path("data.qcow2")), ElementsAre("vmkiln-" + chain + "-2: auto"));
}

// A full backup, an increment with what was written, an increment with nothing: the chain restored
// is the drive. --status and --list show the chain; --full starts a new one and the old chain's
// bitmap goes once the new full backup has been handed over.
TEST_F(Incremental, AChainOfIncrementsRestoresToTheDrive) {
  ASSERT_NO_FATAL_FAILURE(s.MakeDisk("data.qcow2", 1));
  ASSERT_NO_FATAL_FAILURE(start("[{file: data.qcow2, format: qcow2, backup: true}]"));

  const auto first = backup();
  ASSERT_EQ(first.size(), 1u);
  const std::string chain = first[0].chain;
  EXPECT_TRUE(std::regex_match(chain, std::regex("[0-9a-f]{8}"))) << chain;
  EXPECT_EQ(first[0].name, file(1, chain, 0));
  EXPECT_EQ(first[0].kind, "full");
  EXPECT_EQ(first[0].seq, "0");
  EXPECT_EQ(first[0].parent, "");
  EXPECT_TRUE(vmkiln->WaitErr(fullLine(1, chain, "no earlier backup")));

  ASSERT_NO_FATAL_FAILURE(write("drive0", 4096, 1024, 0x11));
  const auto second = backup();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].name, file(1, chain, 1));
  EXPECT_EQ(second[0].kind, "incremental");
  EXPECT_EQ(second[0].chain, chain);
  EXPECT_EQ(second[0].parent, file(1, chain, 0));
  // What was written, in whole clusters of 64 KiB.
  const int64_t written = dataBytes(s.Path("store/" + second[0].name + ".qcow2"));
  EXPECT_GE(written, 1 << 20);
  EXPECT_LE(written, (1 << 20) + 2 * 65536);

  const auto third = backup();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].name, file(1, chain, 2));
  EXPECT_EQ(third[0].parent, file(1, chain, 1));
  EXPECT_EQ(dataBytes(s.Path("store/" + third[0].name + ".qcow2")), 0) << "nothing was written";
  expectRestored(third[0].name, "data.qcow2", "drive0");
  EXPECT_THAT(bitmapsOf("drive0"), ElementsAre("vmkiln-" + chain + "-2"));

  EXPECT_THAT(status(), testing::MatchesRegex("(.|\n)*\nlast backup: [-0-9]+ [:0-9]+ ok \\(incremental\\)\nbackup of drive 1: chain " +
                                              chain + ": full [-0-9]+ [:0-9]+, 2 increments since, the last [-0-9]+ [:0-9]+\n(.|\n)*"));
  const json drives = json::parse(status(true))["last-backup"]["drives"];
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0]["chain"], chain);
  EXPECT_EQ(drives[0]["seq"], 2);
  EXPECT_EQ(drives[0]["backup"], third[0].name);
  Child list(VMKILN_BINARY, {"--list"});
  EXPECT_EQ(list.Finish().Text(), "exit status 0");
  EXPECT_THAT(list.Output(), HasSubstr(" 1:" + chain + "+2 "));

  // A full one asked for starts a new chain; the old chain's bitmap is gone with it.
  const auto forced = backup(true);
  ASSERT_EQ(forced.size(), 1u);
  const std::string next = forced[0].chain;
  EXPECT_NE(next, chain);
  EXPECT_EQ(forced[0].kind, "full");
  EXPECT_EQ(forced[0].seq, "0");
  EXPECT_TRUE(vmkiln->WaitErr(fullLine(1, next, "a full backup was asked for")));
  EXPECT_THAT(bitmapsOf("drive0"), ElementsAre("vmkiln-" + next + "-0"));
  ASSERT_NO_FATAL_FAILURE(write("drive0", 0, 64, 0x22));
  const auto after = backup();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].name, file(1, next, 1));
  expectRestored(after[0].name, "data.qcow2", "drive0");
  stop();
}

// A run that a stop ends while its hook runs leaves the bitmap of the last backup handed over: the
// next launcher's run is the same increment again, with the writes from before the stop and after.
TEST_F(Incremental, ARunEndedByAStopLeavesItsWritesToTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(s.MakeDisk("data.qcow2", 1));
  const std::string drives = "[{file: data.qcow2, format: qcow2, backup: true}]";
  ASSERT_NO_FATAL_FAILURE(start(drives));
  const auto full = backup();
  ASSERT_EQ(full.size(), 1u);
  const std::string chain = full[0].chain;

  ASSERT_NO_FATAL_FAILURE(write("drive0", 2048, 512, 0x33));
  std::ofstream(s.Path("hold")).close();
  Child held(VMKILN_BINARY, {"--backup", s.name});
  ASSERT_TRUE(WaitFileContains(s.Path("hook.log"), "incremental", 1, 60s));
  vmkiln->Signal(SIGTERM);
  EXPECT_EQ(held.Finish().Text(), "exit status 1");
  EXPECT_THAT(held.Output(), HasSubstr("ended by the shutdown"));
  fs::remove(s.Path("hold"));
  EXPECT_EQ(vmkiln->Finish().Text(), "exit status 143");
  EXPECT_TRUE(ProcessGone(vmkiln->qemu));
  // The increment's own bitmap went with the failed run; the one of the full backup stays.
  EXPECT_THAT(bitmapsIn(s.Path("data.qcow2")), ElementsAre("vmkiln-" + chain + "-0: auto"));

  ASSERT_NO_FATAL_FAILURE(start(drives));
  ASSERT_NO_FATAL_FAILURE(write("drive0", 8192, 256, 0x44));
  seen = 2;  // the held run's line
  const auto again = backup();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].name, file(1, chain, 1));
  EXPECT_EQ(again[0].parent, file(1, chain, 0));
  EXPECT_GE(dataBytes(s.Path("store/" + again[0].name + ".qcow2")), (512 + 256) * 1024);
  expectRestored(again[0].name, "data.qcow2", "drive0");
  stop();
  EXPECT_EQ(vmkiln->err, "");
}

// Across restarts of QEMU: a qcow2 drive keeps its bitmap when QEMU could close the image (a guest
// that ignores the power button has QEMU asked to quit), so its next run is an increment; a raw
// drive's bitmap is in memory only, so its first run after each start is a full one. A QEMU that
// was killed leaves the qcow2 bitmap inconsistent: a full one, said why.
TEST_F(Incremental, RestartsOfQemuKeepTheQcow2ChainUnlessQemuWasKilled) {
  ASSERT_NO_FATAL_FAILURE(s.MakeDisk("data.qcow2", 1));
  std::string out;
  ASSERT_EQ(test::Run({"qemu-img", "create", "-q", "-f", "raw", s.Path("raw.img"), "8M"}, &out), 0) << out;
  const std::string drives =
      "[{file: data.qcow2, format: qcow2, backup: true}, {file: raw.img, format: raw, backup: true}]";
  ASSERT_NO_FATAL_FAILURE(start(drives));
  auto runs = backup();
  ASSERT_EQ(runs.size(), 2u);
  const std::string chain = runs[0].chain, rawChain = runs[1].chain;
  ASSERT_NO_FATAL_FAILURE(write("drive1", 1024, 128, 0x55));
  runs = backup();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].name, file(1, chain, 1));
  EXPECT_EQ(runs[1].name, file(2, rawChain, 1)) << "in memory, within one QEMU";
  stop();
  EXPECT_EQ(vmkiln->err.find("killed"), std::string::npos) << vmkiln->err;
  EXPECT_THAT(bitmapsIn(s.Path("data.qcow2")), ElementsAre("vmkiln-" + chain + "-1: auto"));

  ASSERT_NO_FATAL_FAILURE(start(drives));
  ASSERT_NO_FATAL_FAILURE(write("drive0", 0, 64, 0x66));
  runs = backup();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].name, file(1, chain, 2));
  EXPECT_EQ(runs[0].kind, "incremental");
  EXPECT_EQ(runs[1].kind, "full");
  const std::string rawNext = runs[1].chain;
  EXPECT_TRUE(vmkiln->WaitErr(fullLine(2, rawNext,
                                        "a raw image keeps its bitmap in memory only, and QEMU has started again since "
                                        "backup 1 of chain " + rawChain)));
  expectRestored(runs[0].name, "data.qcow2", "drive0");
  expectRestored(runs[1].name, "raw.img", "drive1");
  stop();
  EXPECT_THAT(bitmapsIn(s.Path("data.qcow2")), ElementsAre("vmkiln-" + chain + "-2: auto"));

  // Killed, QEMU cannot store the bitmap it found in the image: it stays in use there, and the next
  // launcher's run copies the drive whole.
  ASSERT_NO_FATAL_FAILURE(start(drives));
  EXPECT_THAT(bitmapsIn(s.Path("data.qcow2")), ElementsAre("vmkiln-" + chain + "-2: in-use auto"));
  ASSERT_EQ(::kill(vmkiln->qemu, SIGKILL), 0);
  EXPECT_EQ(vmkiln->Finish().Text(), "exit status 1");
  ASSERT_NO_FATAL_FAILURE(start(drives));
  runs = backup();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].kind, "full");
  EXPECT_EQ(runs[1].kind, "full");
  EXPECT_TRUE(vmkiln->WaitErr(fullLine(1, runs[0].chain,
                                        "its bitmap vmkiln-" + chain +
                                            "-2 is inconsistent: the QEMU before did not close the image (it was "
                                            "killed or crashed)")));
  // The inconsistent bitmap is gone; the new chain's stands alone.
  EXPECT_THAT(bitmapsOf("drive0"), ElementsAre("vmkiln-" + runs[0].chain + "-0"));
  expectRestored(runs[0].name, "data.qcow2", "drive0");
  stop();
}

}  // namespace
}  // namespace vmkiln::test
