#pragma once
// Channel<T>: the hand-over semantics the launcher's tasks rely on.
//
// - capacity 0 (unbuffered): send() completes only when a receiver has taken the value;
//   offer() hands the value over only if a receiver is waiting at that moment, else drops it.
// - capacity n > 0: send() waits for room; offer() stores the value when there is room, else
//   drops it (a one-slot queue for signals is Channel<int>(1)).
// - close() releases every present and future receiver (they get std::nullopt once the buffer
//   is drained) and makes later sends and offers fail.
//
// Attached notifiers are told whenever a value becomes available or the channel closes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/event.h"

namespace vmkiln::base {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is taken (unbuffered) or stored (buffered). False when the channel
  // is or becomes closed before that.
  bool send(T v) {
    std::unique_lock lk(m_);
    if (closed_) return false;
    if (cap_ > 0) {
      cv_.wait(lk, [&] { return closed_ || buf_.size() < cap_; });
      if (closed_) return false;
      buf_.push_back({0, std::move(v)});
      lk.unlock();
      announce();
      return true;
    }
    const uint64_t id = ++next_id_;
    buf_.push_back({id, std::move(v)});
    lk.unlock();
    announce();
    lk.lock();
    cv_.wait(lk, [&] { return closed_ || taken_.contains(id); });
    if (taken_.erase(id) > 0) return true;
    std::erase_if(buf_, [&](const Item& it) { return it.id == id; });
    return false;
  }

  // Hands the value over only if that can happen now; never waits. True when delivered
  // (unbuffered: a receiver was waiting; buffered: there was room).
  bool offer(T v) {
    std::unique_lock lk(m_);
    if (closed_) return false;
    if (cap_ > 0) {
      if (buf_.size() >= cap_) return false;
    } else if (waiting_ <= buf_.size()) {
      return false;  // every waiting receiver is already spoken for
    }
    buf_.push_back({0, std::move(v)});
    lk.unlock();
    announce();
    return true;
  }

  // Blocks for the next value; nullopt once the channel is closed (and, buffered, drained).
  std::optional<T> receive() { return receive_until(Clock::time_point::max()); }

  // As receive(), but also gives up with nullopt at `deadline`.
  std::optional<T> receive_until(Clock::time_point deadline) {
    std::unique_lock lk(m_);
    ++waiting_;
    auto ready = [&] { return !buf_.empty() || closed_; };
    if (deadline == Clock::time_point::max())
      cv_.wait(lk, ready);
    else
      cv_.wait_until(lk, deadline, ready);
    --waiting_;
    return take_locked(lk);
  }

  // Takes a value that is ready now: a buffered one, or one an unbuffered sender is handing over.
  std::optional<T> try_receive() {
    std::unique_lock lk(m_);
    return take_locked(lk);
  }

  void close() {
    {
      std::lock_guard lk(m_);
      if (closed_) return;
      closed_ = true;
    }
    announce();
  }

  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }

  void watch(std::shared_ptr<Notifier> n) {
    bool ready;
    {
      std::lock_guard lk(m_);
      watchers_.push_back(n);
      ready = !buf_.empty() || closed_;
    }
    if (ready) n->notify();
  }
  void unwatch(const std::shared_ptr<Notifier>& n) {
    std::lock_guard lk(m_);
    std::erase(watchers_, n);
  }

 private:
  struct Item {
    uint64_t id;  // the waiting sender's id; 0 for buffered and offered values
    T value;
  };

  std::optional<T> take_locked(std::unique_lock<std::mutex>& lk) {
    // A closed unbuffered channel hands nothing over: its senders withdraw their values.
    if (buf_.empty() || (closed_ && cap_ == 0)) return std::nullopt;
    Item it = std::move(buf_.front());
    buf_.pop_front();
    if (it.id != 0) taken_.insert(it.id);
    lk.unlock();
    cv_.notify_all();
    return std::move(it.value);
  }

  void announce() {
    std::vector<std::shared_ptr<Notifier>> watchers;
    {
      std::lock_guard lk(m_);
      watchers = watchers_;
    }
    cv_.notify_all();
    for (auto& w : watchers) w->notify();
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  const size_t cap_;
  std::deque<Item> buf_;
  bool closed_ = false;
  size_t waiting_ = 0;
  uint64_t next_id_ = 0;
  std::set<uint64_t> taken_;
  std::vector<std::shared_ptr<Notifier>> watchers_;
};

}  // namespace vmkiln::base
