/*
 * Runs HostsFile against real files in a scratch directory. The write helper turns a NIC's
 * addresses into hosts lines and a path, Write creates the file and leaves the object its owner,
 * and Release or the owner's destructor deletes it. Reclaim takes the other route: given only a
 * recorded JSON entry and a context, it removes the file, refuses it with a reason, or hands back
 * an owner to try again. Several tests pass a callback to Write to see when recording happens
 * relative to the file appearing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "definition/names.h"
#include "host/hosts_file.h"

namespace vmkiln::host {
namespace {

namespace fs = std::filesystem;

using definition::NIC;
using namespace std::chrono_literals;

class HostsFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/vkhXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Gives an empty string both for an empty file and for one that cannot be opened, so tests that
  // care about existence ask fs::exists as well.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir;
};

NIC withAddresses(std::vector<std::string> addrs) {
  NIC n;
  n.network.addresses = std::move(addrs);
  return n;
}

// Writes the hosts file of NIC `idx` of the guest web in `dir`.
base::Status write(HostsFile& file, const NIC& nic, const std::string& dir, size_t idx) {
  // The guest name goes into both the path and the lines: with idx 2 the file is dir/web-2 and
  // each line ends in " web".
  return file.Write(definition::HostsFilePath(dir, "web", idx), HostsLines(nic, "web"));
}

TEST_F(HostsFileTest, Contents) {
  struct Case {
    const char* what;
    std::vector<std::string> addresses;
    const char* contents;
  } cases[] = {
      {"address cut at the first slash", {"192.168.122.10/24", "fd00::10/64"}, "192.168.122.10 web\nfd00::10 web\n"},
      {"no slash, written whole", {"192.0.2.11", "10.0.0.1/24/junk"}, "192.0.2.11 web\n10.0.0.1 web\n"},
      {"not validated", {"not-an-address"}, "not-an-address web\n"},
      {"empty list, empty file", {}, ""},
  };
  size_t idx = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Incremented before use, so the first case writes web-1; NIC numbers in file names start at
    // one.
    ++idx;
    std::string path = dir + "/web-" + std::to_string(idx);
    HostsFile file;
    ASSERT_TRUE(write(file, withAddresses(c.addresses), dir, idx));
    EXPECT_EQ(file.Entry(), path);
    EXPECT_EQ(read(path), c.contents);
    // Removal takes a missing file as removed; a second removal has nothing to do.
    ASSERT_TRUE(file.Release(0s));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(file.Held());
    EXPECT_TRUE(file.Release(0s));
  }
}

TEST_F(HostsFileTest, RecordedBeforeWrittenAndRemovedWithItsOwner) {
  const std::string path = dir + "/web-1";
  {
    HostsFile file;
    // Starts as true so that the test also fails if the callback never runs.
    bool existed = true;
    ASSERT_TRUE(file.Write(path, "192.0.2.1 web\n", [&] {
      existed = fs::exists(path);
      return base::Status{};
    }));
    EXPECT_FALSE(existed) << "the record must name the file before it exists";
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path)) << "an owner that goes takes its file along";
}

TEST_F(HostsFileTest, ReclaimRemovesOnlyTheGuestsOwnHostsFiles) {
  // A record names files; only NAME-N of this guest in its hosts directory (as resolved now) is a
  // file a launcher of it could have written.
  const std::string hosts = dir + "/hosts", elsewhere = dir + "/elsewhere";
  fs::create_directories(hosts);
  fs::create_directories(elsewhere);
  const ResourceContext context{.name = "web", .hostsdir = hosts, .tempRoot = "/tmp"};
  const std::string notHers = "; left untouched";
  struct Case {
    std::string what;
    // Usually a path string, but a record may hold any JSON value; the last case uses the number
    // 7.
    nlohmann::json entry;
    std::string file;     // made before, and checked after; empty: none
    std::string outcome;  // "removed", "gone", "kept" or the reason it stays
    ResourceContext context;
  };
  // The refused entries differ from a real one in a single respect. "web-1x" and "web-01" show
  // that the part after the dash must be a plain number without a leading zero, and
  // "/../elsewhere/web-1" begins with the hosts directory as text yet resolves outside it.
  const std::vector<Case> cases = {
      {"its own", hosts + "/web-1", hosts + "/web-1", "removed", context},
      {"its own, tenth NIC", hosts + "/web-10", hosts + "/web-10", "removed", context},
      {"gone already", hosts + "/web-2", "", "gone", context},
      {"another guest's", hosts + "/db-1", hosts + "/db-1", "not a hosts file of guest web in " + hosts + notHers, context},
      {"a name that begins like it", hosts + "/web-1x", hosts + "/web-1x",
       "not a hosts file of guest web in " + hosts + notHers, context},
      {"a number vmkiln never writes", hosts + "/web-01", hosts + "/web-01",
       "not a hosts file of guest web in " + hosts + notHers, context},
      {"another directory", elsewhere + "/web-1", elsewhere + "/web-1",
       "not a hosts file of guest web in " + hosts + notHers, context},
      {"a path that leaves the directory", hosts + "/../elsewhere/web-1", elsewhere + "/web-1",
       "not a hosts file of guest web in " + hosts + notHers, context},
      {"a relative path", "hosts/web-1", hosts + "/web-1", "not an absolute path" + notHers, context},
      {"no hosts directory now", hosts + "/web-1", hosts + "/web-1",
       "not a hosts file of guest web (no dnsmasq-hostsdir)" + notHers, {.name = "web", .tempRoot = "/tmp"}},
      {"a directory where the file was: kept for later", hosts + "/web-3", "", "kept", context},
      {"not a path", nlohmann::json(7), "", "gone", context},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.file.empty()) std::ofstream(c.file) << "192.0.2.1 web\n";
    // Unlinking a directory fails with EISDIR on Linux, which gives a removal error that is not
    // "missing file".
    if (c.outcome == "kept") fs::create_directory(hosts + "/web-3");
    Reclaimed r = HostsFile::Reclaim(c.entry, c.context);
    // An empty what means there is nothing to report. This branch has to leave the loop before the
    // get<std::string>() below, which would throw for the entry 7.
    if (c.outcome == "gone") {
      EXPECT_EQ(r.what, "");
      continue;
    }
    EXPECT_EQ(r.what, "hosts file " + c.entry.get<std::string>());
    if (c.outcome == "removed") {
      EXPECT_TRUE(r.removed) << r.removed.error().Text();
      EXPECT_FALSE(fs::exists(c.file));
    } else if (c.outcome == "kept") {
      ASSERT_FALSE(r.removed);
      EXPECT_TRUE(r.removed.error().HasErrno(EISDIR)) << r.removed.error().Text();
      ASSERT_NE(r.left, nullptr);
      EXPECT_EQ(r.left->Entry(), c.entry);
      // Once what stood in the way is gone, the owner returned gives the file back.
      fs::remove(hosts + "/web-3");
      EXPECT_TRUE(r.left->Release(0s));
      EXPECT_FALSE(r.left->Held());
    } else {
      // A refusal is final: no owner is returned for a later try, and the file is still there. The
      // test deletes it itself because later cases use the same web-1 path.
      ASSERT_FALSE(r.removed);
      EXPECT_EQ(r.removed.error().Text(), c.outcome);
      EXPECT_EQ(r.left, nullptr);
      EXPECT_TRUE(fs::exists(c.file));
      fs::remove(c.file);
    }
  }
}

// The old content is three lines and the new one a single line, so anything not cut off would show
// up after it.
TEST_F(HostsFileTest, RewriteEmptiesTheOldFile) {
  std::ofstream(dir + "/web-2") << "192.0.2.99 old\n192.0.2.98 old\n192.0.2.97 old\n";
  HostsFile file;
  ASSERT_TRUE(write(file, withAddresses({"192.0.2.1/24"}), dir, 2));
  EXPECT_EQ(read(dir + "/web-2"), "192.0.2.1 web\n");
}

TEST_F(HostsFileTest, ModeIs0666LessTheUmask) {
  // With mask 022 the expected mode is 0644, and with mask 0 it is 0666. The second round creates
  // the file anew, since the first owner removed its own at the end of the loop body.
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    mode_t old = umask(mask);
    HostsFile file;
    auto st = write(file, withAddresses({}), dir, 1);
    // The umask belongs to the whole process, so it is restored before the assertion, which could
    // return early.
    umask(old);
    ASSERT_TRUE(st);
    struct stat sb;
    ASSERT_EQ(stat((dir + "/web-1").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0666 & ~mask);
  }
}

TEST_F(HostsFileTest, ALinkAtTheFilesPathIsReplacedNeverFollowed) {
  // A link planted at the file's path, or at its temporary, pointing at a file that is not the
  // guest's: that file keeps its content, and the hosts file is a file of its own.
  const std::string target = dir + "/target", path = dir + "/web-1";
  // The first owner has deleted web-1 by the time the second round starts, so there only the
  // temporary's path is a link.
  for (const std::string& planted : {path, dir + "/.web-1.new"}) {
    SCOPED_TRACE(planted);
    std::ofstream(target) << "root's own\n";
    ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
    HostsFile file;
    ASSERT_TRUE(write(file, withAddresses({"192.0.2.10/24"}), dir, 1));
    EXPECT_EQ(read(target), "root's own\n");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read(path), "192.0.2.10 web\n");
    // Only the file itself is there: the temporary went into it.
    std::vector<std::string> names;
    // Directory iteration has no defined order, hence the sort before comparing.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"target", "web-1"}));
  }
}

TEST_F(HostsFileTest, ADirectoryOthersCanWriteIsRefusedBeforeAnythingIsRecorded) {
  struct Case {
    mode_t mode;
    bool refused;
  };
  const std::string hosts = dir + "/hosts";
  // Write permission for group or others is what refuses: 0775 and 0730 have the group bit, 0757
  // the others bit. The sticky bit in 01777 makes no exception.
  for (const auto& c : {Case{0755, false}, Case{0700, false}, Case{0555, false}, Case{0775, true}, Case{0757, true},
                        Case{0777, true}, Case{01777, true}, Case{0730, true}}) {
    SCOPED_TRACE(fmt::format("{:o}", c.mode));
    fs::create_directory(hosts);
    // The mode given at creation is reduced by the umask, while chmod sets it exactly.
    ASSERT_EQ(chmod(hosts.c_str(), c.mode), 0);
    const std::string refusal = "vm: hosts directory " + hosts + ": writable by users other than root";
    const auto checked = CheckHostsDir(hosts);
    EXPECT_EQ(checked ? "" : checked.error().Text(), c.refused ? refusal : "");
    // Mode 0555 passes the check, but a test run without root could not create a file there, so
    // the write is tried only where the owner may write.
    if (c.mode & 0200) {
      bool recorded = false;
      HostsFile file;
      const auto st = file.Write(hosts + "/web-1", "192.0.2.10 web\n", [&] {
        recorded = true;
        return base::Status{};
      });
      EXPECT_EQ(st ? "" : st.error().Text(), c.refused ? refusal : "");
      EXPECT_EQ(recorded, !c.refused);
      EXPECT_EQ(file.Held(), !c.refused);
      EXPECT_EQ(fs::exists(hosts + "/web-1"), !c.refused);
    }
    fs::remove_all(hosts);
  }
}

TEST_F(HostsFileTest, PlatformErrors) {
  // The directory is not created.
  HostsFile missing;
  auto st = write(missing, withAddresses({"192.0.2.1"}), dir + "/missing", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open " + dir + "/missing/web-1: no such file or directory");

  // Removal errors other than a missing file are passed on, and the file stays owned.
  std::ofstream(dir + "/plain") << "";
  HostsFile file;
  // A regular file stands where the directory should be, so the open fails. The object owns the
  // path even so, because ownership is taken before the file is opened, and Release therefore
  // still has something to try.
  ASSERT_FALSE(write(file, withAddresses({}), dir + "/plain", 1));
  st = file.Release(0s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "remove " + dir + "/plain/web-1: not a directory");
  EXPECT_TRUE(st.error().HasErrno(ENOTDIR));
  EXPECT_TRUE(file.Held());
}

}  // namespace
}  // namespace vmkiln::host
