// Channels, one-shot events and the notifier that lets one thread wait on several of them.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/channel.h"
#include "base/event.h"
#include "support/child.h"

namespace vmkiln::base {
namespace {

using test::kDeadline;
using namespace std::chrono_literals;

// Offers `v` until a receiver is waiting for it (or the deadline passes).
template <class T>
bool offerWhenWaitedFor(Channel<T>& ch, T v) {
  const auto until = Clock::now() + kDeadline;
  while (!ch.Offer(v)) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Channel, UnbufferedSendCompletesOnlyWhenTaken) {
  Channel<int> ch;
  auto n = std::make_shared<Notifier>();
  ch.Watch(n);
  const uint64_t seen = n->Generation();
  std::atomic<bool> returned{false};
  auto sender = std::async(std::launch::async, [&] {
    bool ok = ch.Send(7);
    returned = true;
    return ok;
  });
  n->WaitPast(seen);  // the value is on offer
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(ch.TryReceive(), 7);
  EXPECT_TRUE(sender.get());
  EXPECT_EQ(ch.TryReceive(), std::nullopt);  // nothing left behind
}

TEST(Channel, UnbufferedOfferNeedsAWaitingReceiver) {
  Channel<int> ch;
  EXPECT_FALSE(ch.Offer(1));  // nobody waiting: dropped
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  auto receiver = std::async(std::launch::async, [&] { return ch.Receive(); });
  ASSERT_TRUE(offerWhenWaitedFor(ch, 2));
  EXPECT_EQ(receiver.get(), 2);
  EXPECT_FALSE(ch.Offer(3));  // that receiver is gone again
}

TEST(Channel, CloseReleasesReceiversAndFailsSenders) {
  Channel<int> ch;
  auto n = std::make_shared<Notifier>();
  ch.Watch(n);
  const uint64_t seen = n->Generation();
  auto receiver = std::async(std::launch::async, [&] { return ch.Receive(); });

  Channel<int> blocked;
  auto bn = std::make_shared<Notifier>();
  blocked.Watch(bn);
  const uint64_t bseen = bn->Generation();
  auto blockedSender = std::async(std::launch::async, [&] { return blocked.Send(1); });
  bn->WaitPast(bseen);  // the sender is waiting for a receiver
  blocked.Close();
  EXPECT_FALSE(blockedSender.get());
  EXPECT_EQ(blocked.TryReceive(), std::nullopt);

  ch.Close();
  EXPECT_EQ(receiver.get(), std::nullopt);  // present receiver released
  EXPECT_EQ(ch.Receive(), std::nullopt);    // future receivers too
  EXPECT_FALSE(ch.Send(1));
  EXPECT_FALSE(ch.Offer(1));
  EXPECT_GT(n->Generation(), seen);
}

TEST(Channel, OneSlotKeepsOneAndDropsTheNext) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.Offer(1));
  EXPECT_FALSE(ch.Offer(2));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  EXPECT_TRUE(ch.Offer(3));
  ch.Close();
  EXPECT_EQ(ch.Receive(), 3);  // drained before the close shows
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, ReceiveUntilGivesUpAtTheDeadline) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.ReceiveUntil(Clock::now() - 1s), std::nullopt);
  EXPECT_EQ(ch.ReceiveUntil(Clock::now() + 1ms), std::nullopt);
  ASSERT_TRUE(ch.Offer(5));
  EXPECT_EQ(ch.ReceiveUntil(Clock::now() - 1s), 5);  // a ready value wins over a past deadline
}

TEST(Event, SetOnceAndWait) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.WaitUntil(Clock::now() + 1ms));
  auto waiter = std::async(std::launch::async, [&] { return e.WaitUntil(Clock::now() + kDeadline); });
  EXPECT_TRUE(e.Set());
  EXPECT_FALSE(e.Set());
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(e.IsSet());
  EXPECT_TRUE(e.WaitUntil(Clock::now() - 1s));
  e.Wait();
}

// One waiter, several sources: it wakes for whichever becomes ready, without polling.
TEST(Notifier, WakesAWaiterOnSeveralSources) {
  Event done;
  Channel<int> values(1);
  auto n = std::make_shared<Notifier>();
  done.Watch(n);
  values.Watch(n);

  std::vector<std::string> seen;
  std::atomic<int> rounds{0};
  std::thread waiter([&] {
    for (;;) {
      const uint64_t gen = n->Generation();
      if (auto v = values.TryReceive()) {
        seen.push_back("value " + std::to_string(*v));
        ++rounds;
        continue;
      }
      if (done.IsSet()) {
        seen.push_back("done");
        return;
      }
      n->WaitPast(gen);
    }
  });
  ASSERT_TRUE(values.Offer(1));
  while (rounds.load() < 1) std::this_thread::yield();
  done.Set();
  waiter.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"value 1", "done"}));
  done.Unwatch(n);
  values.Unwatch(n);
}

}  // namespace
}  // namespace vmkiln::base
