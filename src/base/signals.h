#pragma once
// The one signal thread. SIGINT, SIGTERM, SIGHUP and SIGUSR1 are blocked in every thread (Init()
// must run in main() before any other thread starts); the signal thread reads them from a
// signalfd and routes each one to the subscriptions for it. A subscription owns a queue with room
// for one signal: a signal that finds the queue full is dropped for that subscription.
//
// A signal nobody subscribes to gets what the system would do: SIGINT, SIGTERM and SIGHUP end the
// process by that signal, at once and without clean-up; SIGUSR1 is ignored. A signal the launcher
// was started with ignored (nohup ignores SIGHUP, say) stays ignored when nobody subscribes to it.

#include <initializer_list>
#include <memory>
#include <vector>

#include "base/channel.h"
#include "base/error.h"

namespace vmkiln::base::signals {

// Blocks the handled signals in the calling thread and starts the signal thread. Idempotent: later
// calls return the first call's result. A failure leaves the signals blocked and unread.
Status Init();

// The signals Init() takes over.
const std::vector<int>& Handled();

class Subscription {
 public:
  // Active from construction on: signals in `sigs` reach Queue() from now until Cancel().
  explicit Subscription(std::vector<int> sigs);
  ~Subscription();  // cancels
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The queue with room for one signal; the value is the signal number.
  Channel<int>& Queue() { return *queue; }
  std::shared_ptr<Channel<int>> SharedQueue() { return queue; }

  bool Wants(int sig) const;

  // No signal reaches the queue after this returns. Idempotent; safe from any thread.
  void Cancel();

 private:
  const std::vector<int> sigs;
  const std::shared_ptr<Channel<int>> queue;
};

// Subscribes to `sigs`; the subscription is active until cancelled or destroyed.
std::unique_ptr<Subscription> Subscribe(std::initializer_list<int> sigs);

}  // namespace vmkiln::base::signals
