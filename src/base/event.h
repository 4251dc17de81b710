#pragma once
// Waiting primitives.
//
// Notifier: a generation counter that wakes everyone waiting for it to move. Event and Channel
// notify the notifiers attached to them, so one thread can wait for whichever of several sources
// becomes ready first without polling: read Generation(), test the sources, then WaitPast().
//
// Event: one-shot; set once, tested without blocking, waited on (optionally with a deadline).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/deadline.h"

namespace vmkiln::base {

class Notifier {
 public:
  void Notify() {
    {
      std::lock_guard lk(m);
      ++gen;
    }
    cv.notify_all();
  }
  uint64_t Generation() const {
    std::lock_guard lk(m);
    return gen;
  }
  // Blocks until the generation differs from `seen`.
  void WaitPast(uint64_t seen) const {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return gen != seen; });
  }
  // As WaitPast, but gives up at `deadline`; false then.
  bool WaitPastUntil(uint64_t seen, Clock::time_point deadline) const {
    if (deadline == Clock::time_point::max()) {
      WaitPast(seen);
      return true;
    }
    std::unique_lock lk(m);
    return cv.wait_until(lk, deadline, [&] { return gen != seen; });
  }

 private:
  mutable std::mutex m;
  mutable std::condition_variable cv;
  uint64_t gen = 0;
};

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event; returns false when it was already set.
  bool Set() {
    std::vector<std::shared_ptr<Notifier>> toNotify;
    {
      std::lock_guard lk(m);
      if (fired) return false;
      fired = true;
      toNotify = watchers;
    }
    cv.notify_all();
    for (auto& w : toNotify) w->Notify();
    return true;
  }
  bool IsSet() const {
    std::lock_guard lk(m);
    return fired;
  }
  void Wait() const {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return fired; });
  }
  // Returns whether the event is set by `deadline`.
  bool WaitUntil(Clock::time_point deadline) const {
    std::unique_lock lk(m);
    return cv.wait_until(lk, deadline, [&] { return fired; });
  }
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(DeadlineAfter(std::chrono::duration_cast<Duration>(d)));
  }
  void Watch(std::shared_ptr<Notifier> n) {
    bool already;
    {
      std::lock_guard lk(m);
      watchers.push_back(n);
      already = fired;
    }
    if (already) n->Notify();
  }
  void Unwatch(const std::shared_ptr<Notifier>& n) {
    std::lock_guard lk(m);
    std::erase(watchers, n);
  }

 private:
  mutable std::mutex m;
  mutable std::condition_variable cv;
  bool fired = false;
  std::vector<std::shared_ptr<Notifier>> watchers;
};

}  // namespace vmkiln::base
