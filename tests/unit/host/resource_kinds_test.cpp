// Every kind of host resource against docs/reference.yml's "resources": a kind the launcher
// records without documenting it, or one documented that it never records, fails here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <set>
#include <string>

#include "host/resource.h"

namespace vmkiln::host {
namespace {

TEST(ResourceKinds, EveryKindIsDocumentedWithItsRecordKey) {
  std::set<std::string> documented;
  for (const auto& row : YAML::LoadFile(std::string(VMKILN_SOURCE_DIR) + "/docs/reference.yml")["resources"])
    documented.insert(row["key"].as<std::string>());
  for (const auto& kind : ResourceKinds()) {
    SCOPED_TRACE(kind.key);
    EXPECT_TRUE(documented.erase(std::string(kind.key))) << "a kind without its row in docs/reference.yml";
    EXPECT_NE(kind.reclaim, nullptr);
    EXPECT_NE(kind.plan, nullptr);
  }
  EXPECT_THAT(documented, testing::IsEmpty()) << "documented kinds the launcher does not record";
}

}  // namespace
}  // namespace vmkiln::host
