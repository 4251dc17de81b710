/*
 * Runs dnsmasqHosts and dnsmasqClose against real files in a temporary directory made afresh for
 * each test. The two calls share no object: they find the same file through the directory, VM name
 * and NIC index, as "dir/web-1", and the tests build that path themselves to inspect the result.
 * Contents, replacement, file mode and the errors handed back from the system are checked in turn.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vm/nic.h"

namespace vmkiln::vm {
namespace {

namespace fs = std::filesystem;

class HostsFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vkhXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // Removes the directory with its contents, since some tests leave their hosts file behind.
  void TearDown() override { fs::remove_all(dir); }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir;
};

NIC withAddresses(std::vector<std::string> addrs, bool skip = false) {
  NIC n;
  n.Network.Addresses = std::move(addrs);
  n.Network.DnsmasqSkip = skip;
  return n;
}

TEST_F(HostsFile, Contents) {
  struct Case {
    const char* what;
    std::vector<std::string> addresses;
    bool skip;
    const char* contents;  // nullptr: no file
  } cases[] = {
      {"address cut at the first slash", {"192.168.122.10/24", "fd00::10/64"}, false,
       "192.168.122.10 web\nfd00::10 web\n"},
      {"no slash, written whole", {"192.0.2.11", "10.0.0.1/24/junk"}, false, "192.0.2.11 web\n10.0.0.1 web\n"},
      {"not validated", {"not-an-address"}, false, "not-an-address web\n"},
      {"empty list, empty file", {}, false, ""},
      {"skipped, no file", {"192.0.2.10/24"}, true, nullptr},
  };
  int idx = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new index per case gives each its own file, starting at web-1, so no case can see
    // another's output.
    ++idx;
    NIC nic = withAddresses(c.addresses, c.skip);
    std::string path = dir + "/web-" + std::to_string(idx);
    ASSERT_TRUE(dnsmasqHosts(nic, dir, "web", idx));
    if (c.contents) {
      EXPECT_EQ(read(path), c.contents);
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
    // Removal ignores the skip flag and a missing file; a second removal is fine too.
    ASSERT_TRUE(dnsmasqClose(dir, "web", idx));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(dnsmasqClose(dir, "web", idx));
  }
}

TEST_F(HostsFile, RewriteEmptiesTheOldFile) {
  std::ofstream(dir + "/web-2") << "192.0.2.99 old\n192.0.2.98 old\n192.0.2.97 old\n";
  ASSERT_TRUE(dnsmasqHosts(withAddresses({"192.0.2.1/24"}), dir, "web", 2));
  EXPECT_EQ(read(dir + "/web-2"), "192.0.2.1 web\n");
}

TEST_F(HostsFile, ModeIs0666LessTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    mode_t old = umask(mask);
    auto st = dnsmasqHosts(withAddresses({}), dir, "web", 1);
    // The umask belongs to the whole process, so it is restored before any assertion can leave the
    // test early.
    umask(old);
    ASSERT_TRUE(st);
    struct stat sb;
    ASSERT_EQ(stat((dir + "/web-1").c_str(), &sb), 0);
    // With mask 022 this expects 0644, with mask 0 it expects 0666.
    EXPECT_EQ(sb.st_mode & 0777, 0666 & ~mask);
    // The mode is applied when a file is created, so the second pass needs the first file gone or
    // it would still find 0644.
    fs::remove(dir + "/web-1");
  }
}

TEST_F(HostsFile, PlatformErrors) {
  // The directory is not created.
  auto st = dnsmasqHosts(withAddresses({"192.0.2.1"}), dir + "/missing", "web", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open " + dir + "/missing/web-1: no such file or directory");

  // Removal errors other than a missing file are passed on.
  std::ofstream(dir + "/plain") << "";
  // A regular file stands where the directory should be, which yields ENOTDIR instead of the
  // ENOENT that removal tolerates.
  st = dnsmasqClose(dir + "/plain", "web", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "remove " + dir + "/plain/web-1: not a directory");
  EXPECT_TRUE(st.error().HasErrno(ENOTDIR));
}

}  // namespace
}  // namespace vmkiln::vm
