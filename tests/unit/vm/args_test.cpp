// Whole argument lists against golden fixtures: tests/fixtures/args/NAME.yml is a definition and
// NAME.args the expected list, one argument per line.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "definition/definition.h"
#include "vm/qemu_args.h"

namespace vmkiln::vm {
namespace {

using definition::DecodeDefinition;

// A file that can't be opened is recorded as a failure but doesn't stop the caller, which goes on
// with an empty string. The fatal ASSERT macros can't be used here because the function returns a
// value.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(VMKILN_TEST_DIR) + "/fixtures/args/" + name);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Newlines are dropped and a final one adds no entry, while a blank line inside the text counts as
// an empty argument: "a\n\nb\n" gives {"a", "", "b"}.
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
  const char* agentSocket;  // used with guest-agent
  const char* consolePipe;  // used with console
  const char* seedImage;
  std::vector<std::string> devices;  // tap device of each NIC, in order
};

TEST(ArgsGolden, MatchesFixtures) {
  // The fixture name picks the files to read, while name and file are only passed on as host
  // facts. So "every" is read from every.yml but built as VM db at /etc/vmkiln/db.yml.
  const GoldenCase cases[] = {
      {"web", "web", "/srv/vms/web.yml", "/run/vmkiln/web/qmp.sock", "/run/vmkiln/web/qga.sock",
       "/run/vmkiln/web/console", "/tmp/vmkiln1234/cloud-init.iso", {"qtap3fa2c"}},
      {"every", "db", "/etc/vmkiln/db.yml", "/run/vmkiln/db/qmp.sock", "/run/vmkiln/db/qga.sock",
       "/run/vmkiln/db/console", "/tmp/vmkiln42/cloud-init.iso", {"qtap0a", "qtap0b"}},
      {"minimal", "minimal", "/srv/vms/minimal.yml", "", "", "", "", {"qtap1"}},
      {"bare", "bare", "/srv/vms/bare.yml", "/run/vmkiln/bare/qmp.sock", "", "", "", {"qtap2"}},
      {"boot", "boot", "/srv/vms/boot.yml", "/run/vmkiln/boot/qmp.sock", "", "", "", {"qtap3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Fresh for each case, so no value decoded from one fixture carries over into the next.
    Definition def;
    auto decoded = DecodeDefinition(readFixture(std::string(c.fixture) + ".yml"), def);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    // Taps pair with NICs by position, so the counts must agree. A failed ASSERT ends the whole
    // test, skipping the remaining cases.
    ASSERT_EQ(def.nics.size(), c.devices.size());
    // cwd stays unset, as every definition path in the table is absolute.
    const QemuHostFacts host{.name = c.name,
                             .file = c.file,
                             .qmpsocket = c.qmpsocket,
                             .agentSocket = c.agentSocket,
                             .consolePipe = c.consolePipe,
                             .seedImage = c.seedImage,
                             .taps = {c.devices.begin(), c.devices.end()}};

    auto got = QemuArgs(def, host);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Compares order and count as well as text. A mismatch here still lets the later fixtures run.
    EXPECT_EQ(*got, lines(readFixture(std::string(c.fixture) + ".args")));
  }
}

}  // namespace
}  // namespace vmkiln::vm
