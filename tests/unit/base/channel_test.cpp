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
bool offer_when_waited_for(Channel<T>& ch, T v) {
  const auto until = Clock::now() + kDeadline;
  while (!ch.offer(v)) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Channel, UnbufferedSendCompletesOnlyWhenTaken) {
  Channel<int> ch;
  auto n = std::make_shared<Notifier>();
  ch.watch(n);
  const uint64_t seen = n->generation();
  std::atomic<bool> returned{false};
  auto sender = std::async(std::launch::async, [&] {
    bool ok = ch.send(7);
    returned = true;
    return ok;
  });
  n->wait_past(seen);  // the value is on offer
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(ch.try_receive(), 7);
  EXPECT_TRUE(sender.get());
  EXPECT_EQ(ch.try_receive(), std::nullopt);  // nothing left behind
}

TEST(Channel, UnbufferedOfferNeedsAWaitingReceiver) {
  Channel<int> ch;
  EXPECT_FALSE(ch.offer(1));  // nobody waiting: dropped
  EXPECT_EQ(ch.try_receive(), std::nullopt);

  auto receiver = std::async(std::launch::async, [&] { return ch.receive(); });
  ASSERT_TRUE(offer_when_waited_for(ch, 2));
  EXPECT_EQ(receiver.get(), 2);
  EXPECT_FALSE(ch.offer(3));  // that receiver is gone again
}

TEST(Channel, CloseReleasesReceiversAndFailsSenders) {
  Channel<int> ch;
  auto n = std::make_shared<Notifier>();
  ch.watch(n);
  const uint64_t seen = n->generation();
  auto receiver = std::async(std::launch::async, [&] { return ch.receive(); });

  Channel<int> blocked;
  auto bn = std::make_shared<Notifier>();
  blocked.watch(bn);
  const uint64_t bseen = bn->generation();
  auto blocked_sender = std::async(std::launch::async, [&] { return blocked.send(1); });
  bn->wait_past(bseen);  // the sender is waiting for a receiver
  blocked.close();
  EXPECT_FALSE(blocked_sender.get());
  EXPECT_EQ(blocked.try_receive(), std::nullopt);

  ch.close();
  EXPECT_EQ(receiver.get(), std::nullopt);  // present receiver released
  EXPECT_EQ(ch.receive(), std::nullopt);    // future receivers too
  EXPECT_FALSE(ch.send(1));
  EXPECT_FALSE(ch.offer(1));
  EXPECT_GT(n->generation(), seen);
}

TEST(Channel, OneSlotKeepsOneAndDropsTheNext) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.offer(1));
  EXPECT_FALSE(ch.offer(2));
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.try_receive(), std::nullopt);
  EXPECT_TRUE(ch.offer(3));
  ch.close();
  EXPECT_EQ(ch.receive(), 3);  // drained before the close shows
  EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(Channel, ReceiveUntilGivesUpAtTheDeadline) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.receive_until(Clock::now() - 1s), std::nullopt);
  EXPECT_EQ(ch.receive_until(Clock::now() + 1ms), std::nullopt);
  ASSERT_TRUE(ch.offer(5));
  EXPECT_EQ(ch.receive_until(Clock::now() - 1s), 5);  // a ready value wins over a past deadline
}

TEST(Event, SetOnceAndWait) {
  Event e;
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait_until(Clock::now() + 1ms));
  auto waiter = std::async(std::launch::async, [&] { return e.wait_until(Clock::now() + kDeadline); });
  EXPECT_TRUE(e.set());
  EXPECT_FALSE(e.set());
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(e.is_set());
  EXPECT_TRUE(e.wait_until(Clock::now() - 1s));
  e.wait();
}

// One waiter, several sources: it wakes for whichever becomes ready, without polling.
TEST(Notifier, WakesAWaiterOnSeveralSources) {
  Event done;
  Channel<int> values(1);
  auto n = std::make_shared<Notifier>();
  done.watch(n);
  values.watch(n);

  std::vector<std::string> seen;
  std::atomic<int> rounds{0};
  std::thread waiter([&] {
    for (;;) {
      const uint64_t gen = n->generation();
      if (auto v = values.try_receive()) {
        seen.push_back("value " + std::to_string(*v));
        ++rounds;
        continue;
      }
      if (done.is_set()) {
        seen.push_back("done");
        return;
      }
      n->wait_past(gen);
    }
  });
  ASSERT_TRUE(values.offer(1));
  while (rounds.load() < 1) std::this_thread::yield();
  done.set();
  waiter.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"value 1", "done"}));
  done.unwatch(n);
  values.unwatch(n);
}

}  // namespace
}  // namespace vmkiln::base
