// Warnings of one kind repeated faster than once a second, folded into one line with a count.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace vmkiln::base::log {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Feeds warnings with made-up times to a WarningFold and compares the lines it gives back, so
// nothing here sleeps. A table covers short sequences, each with a new fold, and ends by flushing
// twice. A longer steady stream then checks that the counts add up over several seconds.
TEST(WarningFold, RepeatsWithinASecondAreCountedAndToldOnce) {
  struct Step {
    // Take gets this added to a fixed start, so results do not depend on how fast the test runs.
    std::chrono::milliseconds at;  // since the first warning
    std::string text;
    Lines printed;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::optional<std::string> flushed;  // what Flush tells at the end
  };
  const std::string accept = "vm: control socket /run/vmkiln/web/control: accept: Too many open files";
  const std::string told = accept + " (repeated 9 times)";
  // A count covers the warning that triggers the line. With "a" at 0, 100, 999 and 1000 ms, the
  // line at 1000 says 3 times, for 100, 999 and 1000; the one at 1100 is left for Flush.
  const Case cases[] = {
      {"different texts, however fast, each printed",
       {{0ms, "a", {"a"}}, {1ms, "b", {"b"}}, {2ms, "a", {"a"}}, {3ms, "c", {"c"}}},
       std::nullopt},
      {"the same text a second apart, each printed",
       {{0ms, "a", {"a"}}, {1000ms, "a", {"a"}}, {2500ms, "a", {"a"}}},
       std::nullopt},
      {"the same text fast: folded, told by the next different one",
       {{0ms, "a", {"a"}}, {100ms, "a", {}}, {200ms, "a", {}}, {300ms, "b", {"a (repeated 2 times)", "b"}}},
       std::nullopt},
      {"the same text fast, then again after a second: one line stands for all since the last",
       {{0ms, "a", {"a"}}, {100ms, "a", {}}, {999ms, "a", {}}, {1000ms, "a", {"a (repeated 3 times)"}},
        {1100ms, "a", {}}},
       "a (repeated 1 time)"},
      {"folded ones untold at the end: Flush tells them",
       {{0ms, "a", {"a"}}, {10ms, "a", {}}},
       "a (repeated 1 time)"},
      {"nothing folded: Flush has nothing to tell", {{0ms, "a", {"a"}}}, std::nullopt},
      {"an empty text is a text like any other", {{0ms, "", {""}}, {10ms, "", {}}, {20ms, "x", {" (repeated 1 time)", "x"}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WarningFold fold;
    const auto start = WarningFold::Clock::now();
    for (const auto& s : c.steps) EXPECT_EQ(fold.Take(s.text, start + s.at), s.printed) << "at " << s.at.count() << " ms";
    EXPECT_EQ(fold.Flush(), c.flushed);
    EXPECT_EQ(fold.Flush(), std::nullopt) << "told twice";
  }

  // A steady stream, ten a second as the accept loop's retries come: one line a second.
  WarningFold fold;
  const auto start = WarningFold::Clock::now();
  Lines printed;
  // Warnings come at 0, 100, up to 8900 ms. The first is printed as it is, and those at 1000 to
  // 8000 ms each close a group of ten.
  for (int i = 0; i < 90; ++i)
    for (auto& l : fold.Take(accept, start + i * 100ms)) printed.push_back(std::move(l));
  if (auto l = fold.Flush()) printed.push_back(*l);
  Lines want{accept};
  // Eight such lines stand for 80 warnings. With the first one and the 9 from 8100 to 8900 ms that
  // Flush tells, all 90 are accounted for.
  for (int s = 1; s < 9; ++s) want.push_back(accept + " (repeated 10 times)");
  want.push_back(told);
  EXPECT_EQ(printed, want);
}

}  // namespace
}  // namespace vmkiln::base::log
