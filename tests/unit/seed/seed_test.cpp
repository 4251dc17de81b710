// The seed: its documents against goldens and their rules, and whole images built with the real
// genisoimage and read back with isoinfo.

#include "seed/seed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "support/child.h"
#include "support/iso.h"

// Records are written with designated initializers; g++ 12 still warns about the members left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vmkiln::seed {

using namespace definition;
namespace {

namespace fs = std::filesystem;

// A failed read is recorded without ending the test and gives an empty text, so the caller's
// comparison still runs and shows what the code produced.
std::string golden(const std::string& name) {
  auto text = base::ReadFile(std::string(VMKILN_TEST_DIR) + "/fixtures/cloud-init/" + name);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : "";
}

// Every NIC sits on the same bridge, so cases differ only by MAC address and network settings. The
// default Network has no addresses, which is what makes the expected entry say dhcp4: true.
NIC tapNIC(const std::string& mac, Network network = {}) {
  return NIC{.tap = Tap{.bridge = "br0", .macAddress = mac}, .network = std::move(network)};
}

// The VM web with two NICs: one by DHCP, one with an address, a route and name servers.
Definition web() {
  Definition def;
  // The section is present but empty. It must be present, since BuildSeedImage builds nothing when
  // the optional is unset.
  def.cloudInit = CloudInit{};
  // The two MAC addresses differ on purpose: one made only of digits has to be quoted in YAML,
  // while the letters in 52:54:00:ab:cd:02 let it stay plain.
  def.nics = {tapNIC("52:54:00:00:00:01"),
              tapNIC("52:54:00:ab:cd:02", {.addresses = {"192.168.10.5/24"},
                                           .routes = {{.to = "0.0.0.0/0", .via = "192.168.10.1"}},
                                           .nameServers = NameServers{{"lan"}, {"192.168.10.1"}}})};
  return def;
}

TEST(CloudInitDocuments, WorkedExampleMatchesTheGoldens) {
  // NetworkConfig can fail on a NIC it cannot describe, so its result is checked before it is
  // dereferenced; MetaData gives its text directly.
  auto network = NetworkConfig(web());
  ASSERT_TRUE(network) << network.error().Text();
  EXPECT_EQ(*network, golden("web.network-config"));
  EXPECT_EQ(MetaData("web", web()), golden("web.meta-data"));
}

// Each case is a definition with a single NIC, so the document has one entry, id0, and a
// difference points at one rule.
TEST(CloudInitDocuments, EntryRules) {
  struct Case {
    const char* what;
    NIC nic;
    std::string entry;  // the lines of id0, indented as in the document, or the error text
  };
  // In these cases dhcp4: true appears exactly when the NIC has no addresses, even if it has
  // routes or name servers. An unset metric or on-link is left out, but an empty via is written as
  // "". Name servers with only a search list still get addresses: [], while a record with both
  // lists empty drops the whole block.
  const Case cases[] = {
      {"addresses: no dhcp4", tapNIC("52:54:00:ab:cd:ef", {.addresses = {"192.0.2.5/24", "fd00::5/64"}}),
       "            match:\n                macaddress: 52:54:00:ab:cd:ef\n            addresses:\n"
       "                - 192.0.2.5/24\n                - fd00::5/64\n"},
      {"MAC as written, route with only a destination",
       tapNIC("52-54-00-AB-CD-EF", {.addresses = {"192.0.2.5/24"}, .routes = {{.to = "10.0.0.0/8"}}}),
       "            match:\n                macaddress: 52-54-00-AB-CD-EF\n            addresses:\n"
       "                - 192.0.2.5/24\n            routes:\n                - to: 10.0.0.0/8\n"
       "                  via: \"\"\n"},
      {"metric and on-link when set",
       tapNIC("52:54:00:ab:cd:ef", {.routes = {{.to = "default", .via = "192.0.2.1", .metric = 100, .onLink = true}}}),
       "            match:\n                macaddress: 52:54:00:ab:cd:ef\n            dhcp4: true\n            routes:\n"
       "                - to: default\n                  via: 192.0.2.1\n                  metric: 100\n"
       "                  on-link: true\n"},
      {"search without addresses", tapNIC("52:54:00:ab:cd:ef", {.nameServers = NameServers{{"lan"}, {}}}),
       "            match:\n                macaddress: 52:54:00:ab:cd:ef\n            dhcp4: true\n"
       "            nameservers:\n                search:\n                    - lan\n                addresses: []\n"},
      {"empty name servers are left out", tapNIC("52:54:00:ab:cd:ef", {.nameServers = NameServers{}}),
       "            match:\n                macaddress: 52:54:00:ab:cd:ef\n            dhcp4: true\n"},
      {"no tap record", NIC{}, "qemu: nic: only tap supported"},
      {"no MAC address", tapNIC(""), "qemu: nic.tap.mac-address: parameter is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Definition def;
    def.nics = {c.nic};
    auto got = NetworkConfig(def);
    // The prefix tells the two kinds of case apart: an expected entry starts with blanks, an
    // expected error with "qemu:".
    if (c.entry.starts_with("qemu:")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.entry);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // The head is the same for every case. Comparing the whole text also proves that nothing
    // follows the entry.
    EXPECT_EQ(*got, "network:\n    version: 2\n    ethernets:\n        id0:\n" + c.entry);
  }
}

// Twelve NICs are enough to reach id10 and id11, which sorting by text would put before id2.
TEST(CloudInitDocuments, EthernetsInNaturalOrderAndMetaData) {
  Definition def;
  // Counting from 10 gives the last group two digits throughout, 10 to 21.
  for (int i = 0; i < 12; ++i) def.nics.push_back(tapNIC("52:54:00:ab:cd:" + std::to_string(10 + i)));
  auto got = NetworkConfig(def);
  ASSERT_TRUE(got) << got.error().Text();
  size_t at = 0;
  for (int i = 0; i < 12; ++i) {
    // Each search starts after the previous match, so an entry that comes too early is not found.
    // If id10 stood before id2, the search for id10 would start past id2 and fail. The colon in
    // the pattern keeps id1 from matching id10.
    size_t next = got->find("        id" + std::to_string(i) + ":\n", at);
    // This has to end the test: npos + 1 is 0, which would restart the next search at the top and
    // hide a wrong order.
    ASSERT_NE(next, std::string::npos) << "id" << i << " missing or out of order";
    at = next + 1;
  }

  // A given instance id replaces only instance-id; local-hostname still comes from the VM's name.
  // Without one, the name serves for both.
  def.cloudInit = CloudInit{.instanceId = "i-123"};
  EXPECT_EQ(MetaData("web", def), "instance-id: i-123\nlocal-hostname: web\n");
  def.cloudInit = CloudInit{};
  // Plain 2024 would be read as an integer, so a name made of digits is quoted in both places.
  EXPECT_EQ(MetaData("2024", def), "instance-id: \"2024\"\nlocal-hostname: \"2024\"\n");
}

// Gives each test a fresh directory with vms for the definition and its files, and tmp for the
// build. Keeping them apart lets a test check that tmp is still empty.
class CloudInitImage : public testing::Test {
 protected:
  void SetUp() override {
    // A missing tool is a failure, not a skip. A fatal failure in SetUp also keeps the test body
    // from running.
    if (!base::LookPath("genisoimage") || !base::LookPath("isoinfo"))
      GTEST_FAIL() << "genisoimage and isoinfo are needed (Debian package genisoimage)";
    auto d = base::TempDir::Make("vkci");
    ASSERT_TRUE(d) << d.error().Text();
    dir = std::move(*d);
    fs::create_directories(dir.Path() + "/vms/seed");
    fs::create_directories(dir.Path() + "/tmp");
  }
  std::string path(const std::string& rel) const { return dir.Path() + "/" + rel; }

  base::TempDir dir;
};

TEST_F(CloudInitImage, HoldsTheDocumentsAndTheFilesAsTheyWere) {
  const std::string user = "#cloud-config\nruncmd: [echo hello]\n";
  // The explicit length is needed because the first byte is NUL, which would end the text at once.
  // The literal spells nine bytes; the tenth is its terminating NUL. A copy that treats the file
  // as text would show up here.
  const std::string vendor(std::string("\0\x01vendor\xff", 10));
  ASSERT_TRUE(base::WriteFile(path("vms/seed/user.yml"), user));
  ASSERT_TRUE(base::WriteFile(path("vendor.bin"), vendor));
  Definition def = web();
  // One path is absolute. The other is relative and is found beside the definition: with
  // vms/web.yml it means vms/seed/user.yml. The definition file is never written here, as only its
  // path matters.
  def.cloudInit = CloudInit{.vendorData = path("vendor.bin"), .userData = "seed/user.yml"};

  auto iso = BuildSeedImage("web", path("vms/web.yml"), path("tmp"), def);
  ASSERT_TRUE(iso) << iso.error().Text();
  EXPECT_EQ(*iso, path("tmp/cloud-init.iso"));
  // cloud-init's NoCloud source finds its disk by this volume label.
  EXPECT_EQ(test::IsoVolumeId(*iso), "CIDATA");
  EXPECT_EQ(test::IsoFiles(*iso), (std::vector<std::string>{"meta-data", "network-config", "user-data", "vendor-data"}));
  EXPECT_EQ(test::IsoFile(*iso, "network-config"), golden("web.network-config"));
  EXPECT_EQ(test::IsoFile(*iso, "meta-data"), golden("web.meta-data"));
  EXPECT_EQ(test::IsoFile(*iso, "user-data"), user);
  EXPECT_EQ(test::IsoFile(*iso, "vendor-data"), vendor);

  // An empty section: only the two documents.
  def.cloudInit = CloudInit{};
  // Without the removal, an image left from the first build could pass for the result of the
  // second.
  ASSERT_TRUE(fs::remove(*iso));
  iso = BuildSeedImage("web", path("vms/web.yml"), path("tmp"), def);
  ASSERT_TRUE(iso) << iso.error().Text();
  EXPECT_EQ(test::IsoFiles(*iso), (std::vector<std::string>{"meta-data", "network-config"}));
}

// Covers both ways to end without an image: an error, and a success with an empty path.
TEST_F(CloudInitImage, RefusalsAndNothingToBuild) {
  Definition def = web();
  const std::string file = path("vms/web.yml");
  struct Case {
    const char* what;
    CloudInit ci;
    std::string error;
  };
  // In the second case the user-data file "u" is missing too, so the error shows which of the two
  // is looked up first.
  const Case cases[] = {
      {"missing user-data", {.userData = "seed/none.yml"},
       "vm: cloud-init: user-data: stat " + path("vms/seed/none.yml") + ": no such file or directory"},
      {"both missing: vendor-data first", {.vendorData = "/nonexistent/v", .userData = "u"},
       "vm: cloud-init: vendor-data: stat /nonexistent/v: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    def.cloudInit = c.ci;
    auto got = BuildSeedImage("web", file, path("tmp"), def);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    // The error carries the errno as well as the text, so callers need not parse the message.
    EXPECT_TRUE(got.error().HasErrno(ENOENT));
    // A refusal leaves no half-built files behind in the build directory.
    EXPECT_TRUE(fs::is_empty(path("tmp")));
  }
  // A NIC the network configuration cannot describe fails before anything is built.
  def.cloudInit = CloudInit{};
  // The third NIC has no tap record, while the two from web() are valid.
  def.nics.push_back(NIC{});
  EXPECT_EQ(BuildSeedImage("web", file, path("tmp"), def).error().Text(), "qemu: nic: only tap supported");

  // No section, or no temporary directory: nothing is built.
  def = web();
  def.cloudInit.reset();
  // The fallback "?" separates the outcomes: an error would give "?", so "" means success with no
  // image to attach.
  EXPECT_EQ(BuildSeedImage("web", file, path("tmp"), def).value_or("?"), "");
  EXPECT_EQ(BuildSeedImage("web", file, "", web()).value_or("?"), "");
  EXPECT_TRUE(fs::is_empty(path("tmp")));
}

}  // namespace
}  // namespace vmkiln::seed
