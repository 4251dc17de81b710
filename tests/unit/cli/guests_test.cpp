// How the commands for a running guest take the guest they name.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/guests.h"

namespace vmkiln::cli {
namespace {

TEST(GuestNamed, ANameOrTheDefinitionFileAsGivenAtStart) {
  struct Case {
    std::string arg;
    std::optional<std::string> name;
  };
  for (const auto& c : {
           Case{"web", "web"},
           Case{"web.prod", "web.prod"},  // a guest named after web.prod.yml
           Case{"web.yml", "web"},
           Case{"web.prod.yaml", "web.prod"},
           Case{"/etc/vmkiln/web.yml", "web"},
           Case{"./web.conf", "web"},
           Case{"", std::nullopt},
           Case{".", std::nullopt},
           Case{"..", std::nullopt},
           Case{"/etc/vmkiln/..", std::nullopt},
           Case{"/", std::nullopt},
       }) {
    EXPECT_EQ(GuestNamed(c.arg), c.name) << c.arg;
  }
}

}  // namespace
}  // namespace vmkiln::cli
