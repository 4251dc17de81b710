#pragma once
// Channel<T>: the hand-over semantics the launcher's tasks rely on.
//
// - capacity 0 (unbuffered): Send() completes only when a receiver has taken the value;
//   Offer() hands the value over only if a receiver is waiting at that moment, else drops it.
// - capacity n > 0: Send() waits for room; Offer() stores the value when there is room, else
//   drops it (a one-slot queue for signals is Channel<int>(1)).
// - Close() releases every present and future receiver (they get std::nullopt once the buffer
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
  explicit Channel(size_t capacity = 0) : cap(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is taken (unbuffered) or stored (buffered). False when the channel
  // is or becomes closed before that.
  bool Send(T v) {
    std::unique_lock lk(m);
    if (closed) return false;
    if (cap > 0) {
      cv.wait(lk, [&] { return closed || buf.size() < cap; });
      if (closed) return false;
      buf.push_back({0, std::move(v)});
      lk.unlock();
      announce();
      return true;
    }
    const uint64_t id = ++nextId;
    buf.push_back({id, std::move(v)});
    lk.unlock();
    announce();
    lk.lock();
    cv.wait(lk, [&] { return closed || taken.contains(id); });
    if (taken.erase(id) > 0) return true;
    std::erase_if(buf, [&](const Item& it) { return it.id == id; });
    return false;
  }

  // Hands the value over only if that can happen now; never waits. True when delivered
  // (unbuffered: a receiver was waiting; buffered: there was room).
  bool Offer(T v) {
    std::unique_lock lk(m);
    if (closed) return false;
    if (cap > 0) {
      if (buf.size() >= cap) return false;
    } else if (waiting <= buf.size()) {
      return false;  // every waiting receiver is already spoken for
    }
    buf.push_back({0, std::move(v)});
    lk.unlock();
    announce();
    return true;
  }

  // Blocks for the next value; nullopt once the channel is closed (and, buffered, drained).
  std::optional<T> Receive() { return ReceiveUntil(Clock::time_point::max()); }

  // As Receive(), but also gives up with nullopt at `deadline`.
  std::optional<T> ReceiveUntil(Clock::time_point deadline) {
    std::unique_lock lk(m);
    ++waiting;
    auto ready = [&] { return !buf.empty() || closed; };
    if (deadline == Clock::time_point::max())
      cv.wait(lk, ready);
    else
      cv.wait_until(lk, deadline, ready);
    --waiting;
    return takeLocked(lk);
  }

  // Takes a value that is ready now: a buffered one, or one an unbuffered sender is handing over.
  std::optional<T> TryReceive() {
    std::unique_lock lk(m);
    return takeLocked(lk);
  }

  void Close() {
    {
      std::lock_guard lk(m);
      if (closed) return;
      closed = true;
    }
    announce();
  }

  void Watch(std::shared_ptr<Notifier> n) {
    bool ready;
    {
      std::lock_guard lk(m);
      watchers.push_back(n);
      ready = !buf.empty() || closed;
    }
    if (ready) n->Notify();
  }
  void Unwatch(const std::shared_ptr<Notifier>& n) {
    std::lock_guard lk(m);
    std::erase(watchers, n);
  }

 private:
  struct Item {
    uint64_t id;  // the waiting sender's id; 0 for buffered and offered values
    T value;
  };

  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lk) {
    // A closed unbuffered channel hands nothing over: its senders withdraw their values.
    if (buf.empty() || (closed && cap == 0)) return std::nullopt;
    Item it = std::move(buf.front());
    buf.pop_front();
    if (it.id != 0) taken.insert(it.id);
    lk.unlock();
    cv.notify_all();
    return std::move(it.value);
  }

  void announce() {
    std::vector<std::shared_ptr<Notifier>> toNotify;
    {
      std::lock_guard lk(m);
      toNotify = watchers;
    }
    cv.notify_all();
    for (auto& w : toNotify) w->Notify();
  }

  mutable std::mutex m;
  std::condition_variable cv;
  const size_t cap;
  std::deque<Item> buf;
  bool closed = false;
  size_t waiting = 0;
  uint64_t nextId = 0;
  std::set<uint64_t> taken;
  std::vector<std::shared_ptr<Notifier>> watchers;
};

}  // namespace vmkiln::base
