// The host record: saved and read back; a record of the older shape, one cut short, one of wrong
// types and one that cannot be read at all, nothing at its paths followed; and the temporary
// directory as its own resource, reclaimed only where a launcher could have made it.

#include "host/record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "definition/names.h"
#include "host/temp_directory.h"

// Records are written with designated initializers; g++ 12 still warns about the members left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vmkiln::host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Gives each test its own run directory. There is no TearDown: the TempDir member removes the
// directory when the fixture is destroyed.
class RecordTest : public testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make("vkrec");
    ASSERT_TRUE(d) << d.error().Text();
    dir = std::move(*d);
  }
  const std::string& rundir() const { return dir.Path(); }
  std::string recordPath() const { return definition::RecordPath(rundir()); }
  // Goes around SaveRecord so that tests can put text on disk that it would not produce. Opening
  // the stream truncates what an earlier case left.
  void write(const std::string& text) const { std::ofstream(recordPath()) << text; }
  // LoadRecord has three outcomes: an error, success without a record, and success with one. Only
  // the last is accepted here; for the others a failure is noted and an empty record returned, so
  // that the caller's comparison can go on without dereferencing nothing.
  HostRecord load() const {
    auto r = LoadRecord(rundir());
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r && *r) << "no record";
    return r && *r ? **r : HostRecord{};
  }

  base::TempDir dir;
};

TEST_F(RecordTest, SavedAndReadBack) {
  EXPECT_EQ(LoadRecord(rundir()).value(), std::nullopt) << "no file, no record";

  HostRecord r;
  r.launcher = 4242;
  r.qemu = RecordedProcess{4243, 987654321};
  r.resources["taps"] = {json{{"name", "qtap1f"}, {"bridge", "br0"}}, json{{"name", "qtap20"}, {"bridge", "br1"}}};
  r.resources["hosts"] = {"/etc/hosts.d/web-1"};
  r.resources["tmpdir"] = {"/tmp/vmkiln7"};
  EXPECT_FALSE(r.Empty());
  ASSERT_TRUE(SaveRecord(rundir(), r));
  EXPECT_EQ(load(), r);
  // The record is written under a ".new" name first; a finished save leaves none behind.
  EXPECT_FALSE(fs::exists(recordPath() + ".new"));
  const json saved = json::parse(*base::ReadFile(recordPath()));
  EXPECT_EQ(saved["format"], HostRecord::kFormat);

  ASSERT_TRUE(RemoveRecord(rundir()));
  EXPECT_FALSE(fs::exists(recordPath()));
  EXPECT_TRUE(RemoveRecord(rundir())) << "a missing record counts as removed";

  // A QEMU that is being started has no pid yet but still makes the record non-empty, because
  // something may have to be looked for later.
  r = HostRecord{.launcher = 4242, .qemuStarting = true};
  EXPECT_FALSE(r.Empty());
  ASSERT_TRUE(SaveRecord(rundir(), r));
  EXPECT_EQ(load(), r);
  EXPECT_EQ(json::parse(*base::ReadFile(recordPath()))["qemu"], (json{{"starting", true}}));

  // The launcher's pid alone does not count as content, and neither does a resource kind whose
  // list has no entries.
  EXPECT_TRUE(HostRecord{.launcher = 1}.Empty());
  EXPECT_TRUE((HostRecord{.launcher = 1, .resources = {{"taps", {}}}}).Empty());
}

// A record that parses as a JSON object always loads here. Each value that cannot be used is
// dropped on its own, and the rest of the record is kept.
TEST_F(RecordTest, ReadTolerantly) {
  struct Case {
    const char* what;
    std::string text;
    HostRecord want;
  };
  // A bare text becomes a list of one, so the older "tmpdir" and the unknown "colour" both end up
  // as single entries, while an empty text gives none. In the hosts list null and "" are dropped
  // but 7 stays, since judging an entry is left to the resource that reclaims it. The launcher
  // 99999999999 does not fit a 32-bit pid and reads as none. A pid with a start time wins over
  // "starting".
  const Case cases[] = {
      {"the shape before the format number: tmpdir one text, every key required",
       R"({"launcher":12,"taps":[{"name":"qtap1","bridge":"br0"}],"hosts":["/h/web-1"],"tmpdir":"/tmp/vmkiln1",)"
       R"("qemu":{"pid":5,"start":9}})",
       {.launcher = 12,
        .qemu = RecordedProcess{5, 9},
        .resources = {{"taps", {json{{"name", "qtap1"}, {"bridge", "br0"}}}},
                      {"hosts", {"/h/web-1"}},
                      {"tmpdir", {"/tmp/vmkiln1"}}}}},
      {"the older shape with nothing made", R"({"launcher":12,"taps":[],"hosts":[],"tmpdir":""})", {.launcher = 12}},
      {"keys missing mean none", R"({"tmpdir":["/tmp/vmkiln2"]})", {.resources = {{"tmpdir", {"/tmp/vmkiln2"}}}}},
      {"an empty object", "{}", {}},
      {"unknown keys and a later format", R"({"format":9,"launcher":3,"colour":"red","qemu":{"pid":4,"start":5,"x":1}})",
       {.launcher = 3, .qemu = RecordedProcess{4, 5}, .resources = {{"colour", {"red"}}}}},
      {"values of the wrong type mean none",
       R"({"launcher":"12","qemu":[4,5],"taps":null,"hosts":[null,"",7]})", {.resources = {{"hosts", {7}}}}},
      {"a QEMU without its start time is none", R"({"launcher":1,"qemu":{"pid":4}})", {.launcher = 1}},
      {"a QEMU being started", R"({"launcher":1,"qemu":{"starting":true}})", {.launcher = 1, .qemuStarting = true}},
      {"a QEMU confirmed", R"({"launcher":1,"qemu":{"starting":true,"pid":4,"start":5}})",
       {.launcher = 1, .qemu = RecordedProcess{4, 5}}},
      {"starting as anything but true is not", R"({"launcher":1,"qemu":{"starting":1}})", {.launcher = 1}},
      {"numbers out of range are none", R"({"launcher":99999999999,"qemu":{"pid":-1,"start":-5}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.text);
    EXPECT_EQ(load(), c.want);
  }
}

TEST_F(RecordTest, UnreadableRecordIsAnErrorAndIsSetAside) {
  // None of these is a JSON object. The empty file matters most: it must be an error, unlike a
  // missing file, or a truncated record would pass for nothing to clean up.
  for (const std::string text : {"{\"launcher\": 1", "[1, 2]", "", "null", "\"text\"", "\xff\xfe{}"}) {
    SCOPED_TRACE(text);
    write(text);
    auto r = LoadRecord(rundir());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("vm: record " + recordPath() + ": ")) << r.error().Text();
    // From the second round on an ".unreadable" file from the round before is already there, so
    // setting aside has to replace it; the content check below would otherwise find the older
    // text.
    auto aside = SetRecordAside(rundir());
    ASSERT_TRUE(aside) << aside.error().Text();
    EXPECT_EQ(*aside, recordPath() + ".unreadable");
    EXPECT_FALSE(fs::exists(recordPath()));
    EXPECT_EQ(*base::ReadFile(*aside), text);
    // With the bad record moved away the run directory counts as having no record, and a new one
    // can be saved.
    EXPECT_EQ(LoadRecord(rundir()).value(), std::nullopt);
  }
}

TEST_F(RecordTest, NothingAtTheRecordsPathsIsFollowed) {
  // What a link at the record's paths points to is never read, written or made.
  const std::string victim = rundir() + "/victim";
  const std::string temporary = recordPath() + ".new";
  struct Case {
    const char* what;
    bool victimExists;
    std::string link;   // made a link to the victim
    std::string fifo;   // made a FIFO
    std::string error;  // of reading the record; empty: a record is saved and read back
  };
  // Saving replaces a link at the temporary path, whereas a link at the record itself is an error
  // on loading. The second case leaves the link dangling, where an open that followed it would
  // create the victim.
  const Case cases[] = {
      {"a link at the temporary record is replaced", true, temporary, "", ""},
      {"a link to a missing file at the temporary record makes nothing", false, temporary, "", ""},
      {"a link at the record is not read", true, recordPath(), "",
       "vm: record " + recordPath() + ": a symbolic link, not followed"},
      {"a FIFO at the record is not waited on", false, "", recordPath(),
       "vm: record " + recordPath() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.victimExists) std::ofstream(victim) << "precious";
    if (!c.link.empty()) fs::create_symlink(victim, c.link);
    if (!c.fifo.empty()) {
      // Opening a FIFO for reading normally blocks until a writer comes, so a load that did not
      // guard against it would hang the test here.
      ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(SaveRecord(rundir(), HostRecord{.launcher = 7}));
      EXPECT_EQ(load(), HostRecord{.launcher = 7});
      // symlink_status looks at the link itself. A plain exists follows it and would report a
      // leftover dangling link as absent.
      EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    } else {
      auto r = LoadRecord(rundir());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
    if (c.victimExists)
      EXPECT_EQ(*base::ReadFile(victim), "precious");
    else
      EXPECT_FALSE(fs::exists(victim));
    // fs::remove deletes a link and not its target, and does not fail on a missing path, so the
    // same three calls clean up after each case.
    fs::remove(victim);
    fs::remove(recordPath());
    fs::remove(temporary);
  }
}

// A pid can be reused after its process ends, so the start time is what ties a recorded pid to one
// process. Zero and negative numbers name no single process and give no result.
TEST_F(RecordTest, TheRunningProcessAsARecordNamesIt) {
  auto self = ProcessNow(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(ProcessNow(::getpid()), self) << "the start time does not change";
  EXPECT_EQ(ProcessNow(0), std::nullopt);
  EXPECT_EQ(ProcessNow(-1), std::nullopt);
}

TEST(FindQemu, FindsTheQemuWhoseCommandLineHoldsTheSocket) {
  auto dir = base::TempDir::Make("vkqemu");
  ASSERT_TRUE(dir);
  // Both names lead to the same fake program, so the name it is started under is the only thing
  // that can make FindQemu treat them differently.
  for (const char* name : {"qemu-system-x86_64", "not-qemu"})
    fs::create_symlink(std::string(VMKILN_FIXTURES_BIN) + "/fake_qemu", dir->Path() + "/" + name);
  // The comma is deliberate: QEMU splits option values at commas and takes a doubled one as a
  // literal comma. The socket is never created by the test; only its path on the command line
  // counts.
  const std::string socket = dir->Path() + "/a,b/qmp.sock";
  struct Case {
    const char* what;
    std::string program;
    std::string qmp;  // the -qmp argument
    bool found;
  };
  // The near misses guard against plain text matching: "/a,,bc/" stands for another directory that
  // begins the same, and "/x" before the socket gives a longer path that ends the same.
  const Case cases[] = {
      {"the socket with its commas doubled, as QEMU takes it", "qemu-system-x86_64", "unix:" + dir->Path() + "/a,,b/qmp.sock,server,nowait", true},
      {"the socket as written", "qemu-system-x86_64", "unix:" + socket, true},
      {"another guest's socket", "qemu-system-x86_64", "unix:" + dir->Path() + "/a,,bc/qmp.sock,server,nowait", false},
      {"a socket whose path ends like it", "qemu-system-x86_64", "unix:/x" + socket + ",server", false},
      {"not a QEMU", "not-qemu", "unix:" + socket, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::ProcessSpec launch;
    launch.program = dir->Path() + "/" + c.program;
    launch.args = {"-name", "web", "-qmp", c.qmp};
    launch.env = std::vector<std::string>{"FAKE_QEMU_MODE=silent"};
    auto proc = base::Process::Start(launch);
    ASSERT_TRUE(proc) << proc.error().Text();
    // The program has been started once its command line is its own.
    const std::string cmdline = "/proc/" + std::to_string((*proc)->Pid()) + "/cmdline";
    // Until the child has executed the program, its /proc entry can still show the test's own
    // command line. The wait polls every 10 ms, up to 3000 times or about 30 seconds, and treats
    // an unreadable file as not ready yet.
    for (int i = 0; i < 3000 && !base::ReadFile(cmdline).value_or("").starts_with(launch.program); ++i)
      ::usleep(10000);
    // The child runs under the test's own uid, so that is the run-as uid to ask for.
    const FoundQemu found = FindQemu({socket, "web", ::getuid()});
    EXPECT_EQ(found.pid, c.found ? std::optional((*proc)->Pid()) : std::nullopt);
    EXPECT_TRUE(found.notCounted.empty());
    (void)(*proc)->Kill(SIGKILL);
    (void)(*proc)->Wait();
  }
  // The last case was not a QEMU anyway, but the earlier ones were killed and waited for, so no
  // process with this socket is left to find.
  EXPECT_EQ(FindQemu({socket, "web", ::getuid()}).pid, std::nullopt) << "an ended QEMU is none";
}

// Only a QEMU of the run-as user that names the guest and its socket is the guest's; one that
// names the socket but not the rest is reported, one that does not name the socket is nothing.
TEST(MatchQemu, CountsOnlyTheRunAsUsersQemuThatNamesTheGuestAndItsSocket) {
  // Here the comma is in the guest's name as well, so the doubling has to be undone both in the
  // -qmp path and in the -name value.
  const std::string socket = "/run/vmkiln/web,1/qmp.sock";
  const std::string qmp = "unix:/run/vmkiln/web,,1/qmp.sock,server=on,wait=off";
  const GuestQemu guest{socket, "web,1", 65534};
  const std::string partly = "vm: process 42 (qemu-system-x86_64) names the QMP socket of guest web,1 but ";
  struct Case {
    const char* what;
    ProcessFacts process;
    // Without a value the uid is not compared: uid 1000 then counts as the guest's, though it is
    // only partly a match when 65534 is asked for.
    std::optional<uid_t> uid;  // the guest's run-as uid
    QemuMatch::Kind kind;
    std::string why;  // after `partly`
  };
  // The socket decides first: without it the process is none, whatever else it names. After that a
  // wrong uid or a wrong name makes it partly. "web,,10" starts with the right name but is another
  // guest, a trailing -name has no value to read, and in the /bin/sh case the QEMU name is an
  // argument and not the program.
  const Case cases[] = {
      {"as the launcher starts it", {42, 65534, {"qemu-system-x86_64", "-name", "web,,1", "-qmp", qmp}}, 65534,
       QemuMatch::guest, ""},
      {"by its full path, named with guest=", {42, 65534, {"/usr/bin/qemu-system-x86_64", "-name", "guest=web,,1,debug-threads=on", "-qmp", qmp}},
       65534, QemuMatch::guest, ""},
      {"root's, without a run-as user", {42, 0, {"qemu-system-x86_64", "-name", "web,,1", "-qmp", qmp}}, 0,
       QemuMatch::guest, ""},
      {"any user's while the run-as user is not known", {42, 1000, {"qemu-system-x86_64", "-name", "web,,1", "-qmp", qmp}},
       std::nullopt, QemuMatch::guest, ""},
      {"another user's", {42, 1000, {"qemu-system-x86_64", "-name", "web,,1", "-qmp", qmp}}, 65534, QemuMatch::partly,
       "runs as uid 1000, not as the run-as user's uid 65534: not the guest's QEMU"},
      {"root's while the guest has a run-as user", {42, 0, {"qemu-system-x86_64", "-name", "web,,1", "-qmp", qmp}}, 65534,
       QemuMatch::partly, "runs as uid 0, not as the run-as user's uid 65534: not the guest's QEMU"},
      {"without -name", {42, 65534, {"qemu-system-x86_64", "-qmp", qmp}}, 65534, QemuMatch::partly,
       "does not name the guest (-name web,,1): not the guest's QEMU"},
      {"naming another guest", {42, 65534, {"qemu-system-x86_64", "-name", "web,,10", "-qmp", qmp}}, 65534,
       QemuMatch::partly, "does not name the guest (-name web,,1): not the guest's QEMU"},
      {"the name its last word", {42, 65534, {"qemu-system-x86_64", "-qmp", qmp, "-name"}}, 65534, QemuMatch::partly,
       "does not name the guest (-name web,,1): not the guest's QEMU"},
      {"another guest's socket", {42, 65534, {"qemu-system-x86_64", "-name", "web,,1", "-qmp", "unix:/run/vmkiln/web/qmp.sock"}},
       65534, QemuMatch::none, ""},
      {"the socket only as its program's name", {42, 65534, {"qemu-system-x86_64", "-name", "web,,1"}}, 65534, QemuMatch::none, ""},
      {"not a QEMU", {42, 65534, {"/bin/sh", "qemu-system-x86_64", "-name", "web,,1", "-qmp", qmp}}, 65534,
       QemuMatch::none, ""},
      {"no command line", {42, 65534, {}}, 65534, QemuMatch::none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works on a copy, so the uid set for one does not carry over to the next.
    GuestQemu g = guest;
    g.uid = c.uid;
    const QemuMatch m = MatchQemu(c.process, g);
    EXPECT_EQ(m.kind, c.kind);
    // A reason is given only for a partial match; for guest and none it has to be empty.
    EXPECT_EQ(m.why, c.why.empty() ? "" : partly + c.why);
  }
}

TEST(TempDirectoryResource, RecordedAsItIsMade) {
  auto root = base::TempDir::Make("vkroot");
  ASSERT_TRUE(root);
  std::string seen;
  std::string path;
  {
    TempDirectory dir;
    EXPECT_FALSE(dir.Held());
    // The callback runs while Make is still in progress, when the directory exists and Path and
    // Entry already name it. This is the reverse of a hosts file, which is recorded before it
    // exists.
    ASSERT_TRUE(dir.Make(root->Path(), [&] {
      seen = fs::is_directory(dir.Path()) ? dir.Entry().get<std::string>() : "not there yet";
      return base::Status{};
    }));
    path = dir.Path();
    EXPECT_EQ(seen, path) << "recorded once it exists, before anything is put in it";
    EXPECT_EQ(fs::path(path).parent_path(), root->Path());
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the name begins with the prefix.
    EXPECT_EQ(fs::path(path).filename().string().rfind(definition::kTempDirPrefix, 0), 0u);
    // Mode 0700: nobody but the owner can list or enter the directory.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(path)) << "the directory goes with its owner";
}

TEST(TempDirectoryResource, ReclaimRemovesOnlyTheLaunchersOwnDirectories) {
  // Only a directory TEMPROOT/vmkilnNUMBER of the launcher's own user, reached without following a
  // link, is one a launcher could have made; what is inside goes, what a link inside points to
  // stays.
  auto scratch = base::TempDir::Make("vkrecl");
  ASSERT_TRUE(scratch);
  // The bait lies beside the temporary root and is what the planted links point to; a removal that
  // followed one would delete its file.
  const std::string root = scratch->Path() + "/tmp", bait = scratch->Path() + "/bait";
  fs::create_directories(root);
  fs::create_directories(bait);
  const ResourceContext context{.name = "web", .tempRoot = root};
  const std::string untouched = "; left untouched";
  const std::string notOurs = "not a directory " + root + "/vmkilnNUMBER" + untouched;
  struct Case {
    std::string what;
    nlohmann::json entry;
    // Null where nothing is to be created, as for an entry whose directory is already gone.
    std::function<void(const std::string&)> make;  // makes what the entry names
    std::string outcome;  // "removed", "gone" or the reason it stays
  };
  // Builds a tree with a nested file and a link out of it, so that removal has to recurse and
  // still must not go through the link.
  auto directory = [&](const std::string& p) {
    fs::create_directories(p + "/sub");
    std::ofstream(p + "/sub/cloud-init.iso") << "x";
    fs::create_symlink(bait, p + "/link");
  };
  // The reasons show the order of the checks: a relative path is refused first, then a name or
  // parent that does not fit, and only for a fitting path what stands there. "/../vmkiln47" has a
  // proper name, but its parent is not the root.
  std::vector<Case> cases = {
      {"its own, with a link inside", root + "/vmkiln42", directory, "removed"},
      {"gone already", root + "/vmkiln43", nullptr, "gone"},
      {"a link to a directory", root + "/vmkiln44", [&](const std::string& p) { fs::create_directory_symlink(bait, p); },
       "a symbolic link, not a directory" + untouched},
      {"a file", root + "/vmkiln45", [](const std::string& p) { std::ofstream(p) << "x"; }, "not a directory" + untouched},
      {"outside the temporary root", scratch->Path() + "/vmkiln46", directory, notOurs},
      {"a name vmkiln never gives", root + "/vmkilnX", directory, notOurs},
      {"the prefix alone", root + "/vmkiln", directory, notOurs},
      {"another name", root + "/other7", directory, notOurs},
      {"a path that leaves the root", root + "/../vmkiln47", directory, notOurs},
      {"a relative path", "tmp/vmkiln48", nullptr, "not an absolute path" + untouched},
      {"not a path", json::object(), nullptr, "gone"},
  };
  if (::geteuid() == 0)  // only root gives a file away
    cases.push_back({"owned by another user", root + "/vmkiln49",
                     [&](const std::string& p) {
                       directory(p);
                       // A gid of -1 leaves the group unchanged, and lchown would change a link
                       // itself and not its target.
                       ASSERT_EQ(::lchown(p.c_str(), 65534, static_cast<gid_t>(-1)), 0);
                     },
                     "owned by uid 65534, not by uid 0" + untouched});
  std::ofstream(bait + "/precious") << "keep";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.entry.is_string() ? c.entry.get<std::string>() : "";
    // The path with its dots resolved, so root/../vmkiln47 is made and checked as vmkiln47 beside
    // the root. A relative entry gives an empty string, which keeps the test from creating or
    // deleting anything under its working directory.
    const std::string made = path.starts_with("/") ? base::paths::Clean(path) : "";
    if (c.make) c.make(made);
    Reclaimed r = TempDirectory::Reclaim(c.entry, context);
    // None of these cases leaves an owner behind: the directory is removed, absent or refused.
    EXPECT_EQ(r.left, nullptr);
    if (c.outcome == "gone") {
      EXPECT_EQ(r.what, "");
      continue;
    }
    EXPECT_EQ(r.what, "temporary directory " + path);
    if (c.outcome == "removed") {
      EXPECT_TRUE(r.removed) << r.removed.error().Text();
      EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
    } else {
      ASSERT_FALSE(r.removed);
      EXPECT_EQ(r.removed.error().Text(), c.outcome);
      if (c.make) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(made)));
      }
      // Clears what a refusal left in place. remove_all deletes links without following them, so
      // the bait outlives this too.
      if (!made.empty()) fs::remove_all(made);
    }
    // Checked after removals and refusals alike; cases that were already gone have left the loop
    // earlier.
    EXPECT_EQ(*base::ReadFile(bait + "/precious"), "keep");
  }
}

}  // namespace
}  // namespace vmkiln::host
