#pragma once
// The one signal thread. The signals of the table given to Init are blocked in every thread
// (Init() must run in main() before any other thread starts); the signal thread reads them from a
// signalfd and routes each one to the subscriptions for it. A subscription owns a queue with room
// for one signal: a signal that finds the queue full is dropped for that subscription.
//
// A signal nobody subscribes to gets what its table entry says: it ends the process by that signal,
// at once and without clean-up, or it is ignored. A signal the process was started with ignored
// (nohup ignores SIGHUP, say) stays ignored when nobody subscribes to it.

#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "base/channel.h"
#include "base/error.h"

namespace vmkiln::base::signals {

// What becomes of a signal that arrives while nobody subscribes to it.
enum class Unsubscribed {
  end,     // the signal's default action ends the process (one whose default action does not end
           // it ends with status 128 plus the signal number)
  ignore,  // the signal is dropped
};

// One signal the process takes over, and what becomes of it while nobody subscribes to it.
struct HandledSignal {
  int number;
  Unsubscribed unsubscribed;
};

// Takes over the signals of `table`: blocks them in the calling thread and starts the signal
// thread. Idempotent: later calls, whatever their table, change nothing and return the first call's
// result. A failure leaves the signals blocked and unread.
Status Init(std::span<const HandledSignal> table);

// The table the first Init() took over; empty before that.
const std::vector<HandledSignal>& Handled();

class Subscription {
 public:
  // Active from construction on: signals in `wanted` reach Queue() from now until Cancel().
  explicit Subscription(std::vector<int> wanted);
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
