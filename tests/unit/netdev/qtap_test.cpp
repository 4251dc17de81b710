#include <cerrno>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "netdev/netdev_internal.h"

namespace vmkiln::netdev::internal {
namespace {

using namespace std::chrono_literals;

TEST(QtapName, HexadecimalWithoutLeadingZeros) {
  EXPECT_EQ(qtapName(0), "qtap0");
  EXPECT_EQ(qtapName(0x3fa2c), "qtap3fa2c");
  EXPECT_EQ(qtapName(kQtapRange - 1), "qtapfffffffffff");  // the longest name the kernel takes
  EXPECT_EQ(kQtapRange, 17592186044416u);
}

TEST(QtapName, RandomDrawsCoverTheWholeRange) {
  // Every draw is in range, and across many draws each of the 44 bits shows up: a narrower or
  // biased source (say 32 bits, or a decimal range) fails this.
  uint64_t seen = 0;
  for (int i = 0; i < 2000; ++i) {
    auto n = drawRandom();
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_LT(*n, kQtapRange);
    seen |= *n;
  }
  EXPECT_EQ(seen, kQtapRange - 1);
  auto name = guessNextQtap();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->rfind("qtap", 0), 0u);
  EXPECT_LE(name->size(), 15u);
}

TEST(RetryBusy, AttemptsAndOutcome) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds timeout;
    std::vector<int> answers;  // errno per attempt, 0 for success; the last repeats
    int minAttempts, maxAttempts;
    int result;  // errno of the result, 0 for success
  } cases[] = {
      {"zero timeout tries once", 0s, {EBUSY}, 1, 1, EBUSY},
      {"negative timeout tries once", -5s, {EBUSY}, 1, 1, EBUSY},
      {"busy three times, then free", 60s, {EBUSY, EBUSY, EBUSY, 0}, 4, 4, 0},
      {"other errors end at once", 60s, {EINVAL}, 1, 1, EINVAL},
      {"busy after busy, then another error", 60s, {EBUSY, EPERM}, 2, 2, EPERM},
      // Each retry follows a pause of 50 ms, so 120 ms allow at most three attempts.
      {"deadline", 120ms, {EBUSY}, 1, 3, EBUSY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int attempts = 0;
    auto start = std::chrono::steady_clock::now();
    auto st = retryBusy(c.timeout, [&]() -> base::Status {
      int e = c.answers[std::min<size_t>(attempts, c.answers.size() - 1)];
      ++attempts;
      if (e == 0) return {};
      return base::Fail(base::Error::WithErrno("failed", e));
    });
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(attempts, c.minAttempts);
    EXPECT_LE(attempts, c.maxAttempts);
    if (c.result == 0) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Code(), c.result);
    }
    if (c.result == EBUSY && c.timeout > 0s) {
      EXPECT_GE(waited, c.timeout);
    }
  }
}

}  // namespace
}  // namespace vmkiln::netdev::internal
