// The clean-up registry, driven through a probe program that registers closers and ends the way
// the launcher does.

#include <gtest/gtest.h>

#include <regex>

#include "base/error.h"
#include "cleanup/cleanup.h"
#include "support/child.h"

namespace vmkiln::cleanup {
namespace {

const std::string kProbe = std::string(VMKILN_FIXTURES_BIN) + "/cleanup_probe";

TEST(Cleanup, ExitClosesEveryCloserOnceInOrder) {
  // The second closer registers another one while the clean-up runs: no deadlock, never closed.
  test::Child probe(kProbe, {"exit"});
  ASSERT_TRUE(probe.Started());
  base::ExitStatus st = probe.Finish();
  EXPECT_EQ(st.Text(), "exit status 0");
  EXPECT_EQ(probe.Output(), "close 1\nclose 2\n");
}

TEST(Cleanup, TwiceClosesOnceAndLateClosersNever) {
  test::Child probe(kProbe, {"twice"});
  ASSERT_TRUE(probe.Started());
  base::ExitStatus st = probe.Finish();
  EXPECT_EQ(st.Text(), "exit status 0");
  EXPECT_EQ(probe.Output(), "close 1\nclose 2\nafter\n");
}

TEST(Cleanup, FatalClosesThenWritesOneStampedLine) {
  test::Child probe(kProbe, {"fatal"});
  ASSERT_TRUE(probe.Started());
  base::ExitStatus st = probe.Finish();
  EXPECT_EQ(st.Text(), "exit status 1");
  EXPECT_TRUE(std::regex_match(probe.Output(),
                               std::regex("close 1\nclose 2\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d boom\n")))
      << probe.Output();
}

}  // namespace
}  // namespace vmkiln::cleanup
