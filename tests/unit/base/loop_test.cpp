// The event loop's waits: a sleep until a deadline as one side of an alternative.

#include <gtest/gtest.h>

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/deadline.h"
#include "base/loop.h"
#include "support/loop.h"

namespace vmkiln::base::loop {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Far enough that a sleep still waiting for it holds the test until the loop's bound.
Clock::time_point far() { return Clock::now() + 1h; }

// The forms a caller waits in: the sleep alone, and the sleep on either side of an alternative
// with a wait that lasts as long. Each notes whether it went on past its wait.
Task<> sleepAlone(bool& ranOn, Flag&) {
  co_await SleepUntil(far());
  ranOn = true;
}

Task<> sleepFirst(bool& ranOn, Flag& never) {
  co_await (SleepUntil(far()) || never.Wait());
  ranOn = true;
}

Task<> sleepLast(bool& ranOn, Flag& never) {
  co_await (never.Wait() || SleepUntil(far()));
  ranOn = true;
}

// The caller waiting in `form` loses an alternative to a wait that ends at once.
Task<size_t> loses(Task<> (*form)(bool&, Flag&), bool& ranOn, Flag& never) {
  const auto won = co_await (form(ranOn, never) || Sleep(0ns));
  co_return won.index();
}

TEST(SleepUntil, ALosingSleepEndsWithItsAlternative) {
  struct Case {
    const char* what;
    Task<> (*form)(bool&, Flag&);
  };
  const Case cases[] = {
      {"the sleep alone", sleepAlone},
      {"the sleep first in an alternative", sleepFirst},
      {"the sleep last in an alternative", sleepLast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::Loop loop;
    Flag never(loop.Executor());
    bool ranOn = false;
    // A sleep that did not end with the alternative would hold the loop until the bound; one that
    // ended as if its deadline had come would let its caller run on as if it had.
    EXPECT_EQ(loop.Run(loses(c.form, ranOn, never)), 1u);
    EXPECT_FALSE(ranOn);
    loop.Drain();
  }
}

Task<size_t> alternative(Flag& flag, Clock::time_point deadline) {
  const auto won = co_await (flag.Wait() || SleepUntil(deadline));
  co_return won.index();
}

TEST(SleepUntil, WinsAtItsDeadlineAndLosesQuietly) {
  test::Loop loop;
  Flag set(loop.Executor()), never(loop.Executor());
  set.Set();
  // The other side won: the cancelled sleep's end is not the alternative's.
  EXPECT_EQ(loop.Run(alternative(set, far())), 0u);
  // The deadline came first (a past one at once).
  EXPECT_EQ(loop.Run(alternative(never, DeadlineAfter(1ms))), 1u);
  EXPECT_EQ(loop.Run(alternative(never, Clock::now() - 1h)), 1u);
  loop.Drain();
}

}  // namespace
}  // namespace vmkiln::base::loop
