// How the commands for a running guest take the guest they name.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/guests.h"

namespace vmkiln::cli {
namespace {

TEST(GuestNamed, AGuestsNameFirstThenTheDefinitionFileAsGivenAtStart) {
  struct Case {
    std::string arg;
    ArgumentFacts facts;
    std::optional<std::string> name;
  };
  const ArgumentFacts none, runDir{.runDir = true}, file{.file = true}, both{.runDir = true, .file = true};
  for (const auto& c : {
           Case{"web", none, "web"},
           Case{"web", file, "web"},
           Case{"web.prod", none, "web.prod"},  // a guest named after web.prod.yml
           Case{"web.prod", runDir, "web.prod"},
           // A name that ends like a definition file is a guest's name unless only a file has it:
           // the guest x.yml (from x.yml.yml) is not the guest x.
           Case{"web.yml", none, "web.yml"},
           Case{"web.yml", runDir, "web.yml"},
           Case{"web.yml", both, "web.yml"},
           Case{"web.yml", file, "web"},
           Case{"web.prod.yaml", file, "web.prod"},
           Case{"web.conf", file, "web"},
           // A '/' makes it a definition file, there or not.
           Case{"/etc/vmkiln/web.yml", none, "web"},
           Case{"/etc/vmkiln/web.yml", file, "web"},
           Case{"./web.conf", none, "web"},
           Case{"./x.yml.yml", file, "x.yml"},
           Case{"", none, std::nullopt},
           Case{".", none, std::nullopt},
           Case{".", runDir, std::nullopt},
           Case{"..", runDir, std::nullopt},
           Case{"/etc/vmkiln/..", none, std::nullopt},
           Case{"/", none, std::nullopt},
       }) {
    EXPECT_EQ(GuestNamed(c.arg, c.facts), c.name) << c.arg << " run directory " << c.facts.runDir << " file " << c.facts.file;
  }
}

}  // namespace
}  // namespace vmkiln::cli
