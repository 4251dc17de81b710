#pragma once
// Waiting primitives.
//
// Notifier: a generation counter that wakes everyone waiting for it to move. Event and Channel
// notify the notifiers attached to them, so one thread can wait for whichever of several sources
// becomes ready first without polling: read generation(), test the sources, then wait_past().
//
// Event: one-shot; set once, tested without blocking, waited on (optionally with a deadline).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vmkiln::base {

using Clock = std::chrono::steady_clock;

class Notifier {
 public:
  void notify() {
    {
      std::lock_guard lk(m_);
      ++gen_;
    }
    cv_.notify_all();
  }
  uint64_t generation() const {
    std::lock_guard lk(m_);
    return gen_;
  }
  // Blocks until the generation differs from `seen`.
  void wait_past(uint64_t seen) const {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return gen_ != seen; });
  }
  // As wait_past, but gives up at `deadline`; returns false then.
  bool wait_past_until(uint64_t seen, Clock::time_point deadline) const {
    std::unique_lock lk(m_);
    return cv_.wait_until(lk, deadline, [&] { return gen_ != seen; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  uint64_t gen_ = 0;
};

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event; returns false when it was already set.
  bool set() {
    std::vector<std::shared_ptr<Notifier>> watchers;
    {
      std::lock_guard lk(m_);
      if (set_) return false;
      set_ = true;
      watchers = watchers_;
    }
    cv_.notify_all();
    for (auto& w : watchers) w->notify();
    return true;
  }
  bool is_set() const {
    std::lock_guard lk(m_);
    return set_;
  }
  void wait() const {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return set_; });
  }
  // Returns whether the event is set by `deadline`.
  bool wait_until(Clock::time_point deadline) const {
    std::unique_lock lk(m_);
    return cv_.wait_until(lk, deadline, [&] { return set_; });
  }
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    return wait_until(Clock::now() + d);
  }
  void watch(std::shared_ptr<Notifier> n) {
    bool already;
    {
      std::lock_guard lk(m_);
      watchers_.push_back(n);
      already = set_;
    }
    if (already) n->notify();
  }
  void unwatch(const std::shared_ptr<Notifier>& n) {
    std::lock_guard lk(m_);
    std::erase(watchers_, n);
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  std::vector<std::shared_ptr<Notifier>> watchers_;
};

}  // namespace vmkiln::base
