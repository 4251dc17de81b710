// Every example definition in examples/ loads, gives QEMU an argument list (with made-up tap device
// names for its NICs) and, with a cloud-init section, a network configuration, and the files it
// names for cloud-init are there beside it: no example stops working unnoticed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "definition/definition.h"
#include "seed/seed.h"
#include "vm/qemu_args.h"

namespace vmkiln::vm {
namespace {

using namespace definition;

namespace fs = std::filesystem;

std::vector<fs::path> examples() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(VMKILN_SOURCE_DIR) / "examples"))
    if (e.path().extension() == ".yml") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Examples, EveryDefinitionLoadsAndGivesQemuArguments) {
  const auto files = examples();
  ASSERT_GE(files.size(), 4u) << "examples/ lost its definitions";
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const std::string name = DefinitionName(file.string());
    auto def = LoadDefinition(file.string());
    ASSERT_TRUE(def.has_value()) << def.error().Text();
    // web.yml shows every key, with values a test of the loader holds; its cloud-init files are not
    // shipped. The other examples are meant to run as they are.
    const bool reference = name == "web";
    ASSERT_FALSE(def->drives.empty());
    ASSERT_FALSE(def->nics.empty());

    QemuHostFacts host{.name = name,
                       .file = file.string(),
                       .cwd = file.parent_path().string(),
                       .qmpsocket = "/run/vmkiln/" + name + "/qmp.sock",
                       .agentSocket = "/run/vmkiln/" + name + "/qga.sock",
                       .consolePipe = "/run/vmkiln/" + name + "/console",
                       .seedImage = def->cloudInit ? "/tmp/vmkiln0/cloud-init.iso" : "",
                       .taps = {}};
    for (size_t i = 0; i < def->nics.size(); ++i) host.taps.push_back("qtap" + std::to_string(i));
    auto args = QemuArgs(*def, host);
    ASSERT_TRUE(args.has_value()) << args.error().Text();
    auto has = [&](const std::string& part) {
      return std::any_of(args->begin(), args->end(), [&](const std::string& a) { return a.find(part) != a.npos; });
    };
    // A relative drive file is the one beside the definition.
    const fs::path first = def->drives[0].file;
    EXPECT_TRUE(has("file=" + (first.is_absolute() ? first : file.parent_path() / first).string() + ","));
    EXPECT_TRUE(has("tap,ifname=qtap0,")) << "no first NIC among the arguments";

    if (!def->cloudInit) continue;
    auto network = seed::NetworkConfig(*def);
    EXPECT_TRUE(network.has_value()) << network.error().Text();
    if (reference) continue;
    for (const std::string& data : {def->cloudInit->userData, def->cloudInit->vendorData}) {
      if (!data.empty()) {
        EXPECT_TRUE(fs::is_regular_file(file.parent_path() / data)) << data << " is missing";
      }
    }
  }
}

}  // namespace
}  // namespace vmkiln::vm
