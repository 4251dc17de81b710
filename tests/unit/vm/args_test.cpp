// Whole argument lists against golden fixtures: tests/fixtures/args/NAME.yml is a definition and
// NAME.args the expected list, one argument per line.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vm/vm.h"

namespace vmkiln::vm {
namespace {

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(VMKILN_TEST_DIR) + "/fixtures/args/" + name);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct GoldenCase {
  const char* fixture;
  const char* name;     // the VM name
  const char* file;     // the definition path as the command line gave it
  const char* qmpsocket;
  const char* ciiso;
  std::vector<std::string> devices;  // tap device of each NIC, in order
};

TEST(ArgsGolden, MatchesFixtures) {
  const GoldenCase cases[] = {
      {"web", "web", "/srv/vms/web.yml", "/run/vmkiln/web/qmp.sock", "/tmp/vmkiln1234/cloud-init.iso",
       {"qtap3fa2c"}},
      {"every", "db", "/etc/vmkiln/db.yml", "/run/vmkiln/db/qmp.sock", "/tmp/vmkiln42/cloud-init.iso",
       {"qtap0a", "qtap0b"}},
      {"minimal", "minimal", "/srv/vms/minimal.yml", "", "", {"qtap1"}},
      {"bare", "bare", "/srv/vms/bare.yml", "/run/vmkiln/bare/qmp.sock", "", {"qtap2"}},
      {"boot", "boot", "/srv/vms/boot.yml", "/run/vmkiln/boot/qmp.sock", "", {"qtap3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    VirtualMachine vm(c.name, c.file);
    auto decoded = decodeDefinition(readFixture(std::string(c.fixture) + ".yml"), vm);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    vm.qmpsocket = c.qmpsocket;
    vm.ciiso = c.ciiso;
    ASSERT_EQ(vm.NICs.size(), c.devices.size());
    for (size_t i = 0; i < c.devices.size(); ++i)
      vm.NICs[i].device = netdev::Interface{.index = static_cast<int>(i) + 2, .name = c.devices[i]};

    auto got = vm.qemuArgs();
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, lines(readFixture(std::string(c.fixture) + ".args")));
  }
}

}  // namespace
}  // namespace vmkiln::vm
