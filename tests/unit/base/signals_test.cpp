// Routing of the launcher's signals to subscriptions, and the action for unsubscribed ones.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "base/signals.h"
#include "support/child.h"

namespace vmkiln::base::signals {
namespace {

using test::kDeadline;

// The signals the launcher takes over, each with what becomes of it unsubscribed.
constexpr HandledSignal kLauncherLike[] = {
    {SIGINT, Unsubscribed::end},
    {SIGTERM, Unsubscribed::end},
    {SIGHUP, Unsubscribed::end},
    {SIGUSR1, Unsubscribed::ignore},
};

// Before gtest starts any thread: the handled signals are then blocked in every thread of this
// binary and reach the signal thread only.
const bool initialised = (Init(kLauncherLike), true);

std::optional<int> next(Subscription& s) { return s.Queue().ReceiveUntil(Clock::now() + kDeadline); }

TEST(Signals, RoutesToEverySubscriptionForTheSignal) {
  ASSERT_TRUE(initialised);
  auto both = Subscribe({SIGHUP, SIGUSR1});
  auto usr1 = Subscribe({SIGUSR1});
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  EXPECT_EQ(next(*both), SIGUSR1);
  EXPECT_EQ(next(*usr1), SIGUSR1);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_EQ(next(*both), SIGHUP);
  EXPECT_EQ(usr1->Queue().TryReceive(), std::nullopt);
}

TEST(Signals, FullQueueDropsTheSignal) {
  // Routing offers to subscriptions in the order they were made, so once `probe` (the later
  // one) has a signal, `held` has been offered it too.
  auto held = Subscribe({SIGHUP});
  auto probe = Subscribe({SIGHUP});
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    ASSERT_EQ(next(*probe), SIGHUP);
  }
  EXPECT_EQ(held->Queue().TryReceive(), SIGHUP);
  EXPECT_EQ(held->Queue().TryReceive(), std::nullopt);
}

TEST(Signals, CancelledSubscriptionGetsNothing) {
  auto cancelled = Subscribe({SIGUSR1});
  auto probe = Subscribe({SIGUSR1});
  cancelled->Cancel();
  cancelled->Cancel();
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_EQ(next(*probe), SIGUSR1);
  EXPECT_EQ(cancelled->Queue().TryReceive(), std::nullopt);
}

// Without a subscription a signal gets what its table entry says: it ends the process by that
// signal, or it is ignored; a signal the process was started with ignored stays ignored.
TEST(Signals, UnsubscribedSignalsGetTheActionOfTheirTableEntry) {
  const std::vector<HandledSignal> launcherLike(std::begin(kLauncherLike), std::end(kLauncherLike));
  struct Case {
    std::vector<HandledSignal> table;
    std::vector<int> sent;  // each taken by the probe before the next goes out
    std::string mode;
    int endedBy;
  };
  const Case cases[] = {
      {launcherLike, {SIGINT}, "", SIGINT},
      {launcherLike, {SIGTERM}, "", SIGTERM},
      {launcherLike, {SIGHUP}, "", SIGHUP},
      {launcherLike, {SIGUSR1, SIGUSR1, SIGTERM}, "", SIGTERM},
      {launcherLike, {SIGHUP, SIGINT}, "ignore-hup", SIGINT},
      // The action comes from the entry, not from the signal: a new signal told to be ignored is
      // ignored, and SIGUSR1 told to end the process ends it.
      {{{SIGUSR2, Unsubscribed::ignore}, {SIGTERM, Unsubscribed::end}}, {SIGUSR2, SIGUSR2, SIGTERM}, "", SIGTERM},
      {{{SIGUSR1, Unsubscribed::end}}, {SIGUSR1}, "", SIGUSR1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    if (!c.mode.empty()) args.push_back(c.mode);
    for (const HandledSignal& s : c.table)
      args.push_back(std::to_string(s.number) + (s.unsubscribed == Unsubscribed::end ? ":end" : ":ignore"));
    std::string trace = "ended by " + std::to_string(c.endedBy) + ", probe";
    for (const auto& a : args) trace += " " + a;
    SCOPED_TRACE(trace);
    test::Child probe(std::string(VMKILN_FIXTURES_BIN) + "/signal_probe", args);
    ASSERT_TRUE(probe.Started());
    ASSERT_TRUE(probe.WaitFor("ready\n"));
    for (int sig : c.sent) {
      ASSERT_TRUE(probe.Proc().Kill(sig).has_value());
      ASSERT_TRUE(test::WaitSignalTaken(probe.Proc().Pid(), sig));
    }
    ExitStatus st = probe.Finish();
    EXPECT_TRUE(st.signaled) << st.Text();
    EXPECT_EQ(st.signal, c.endedBy) << st.Text();
    EXPECT_EQ(probe.Output(), "ready\n");
  }
}

}  // namespace
}  // namespace vmkiln::base::signals
