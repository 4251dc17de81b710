#pragma once
// The launcher's one event loop: what its coroutines share. Everything here runs on the loop's
// thread (the thread running its io_context) unless it says otherwise.
//
// Waiting on several things at once is `co_await (a || b)` with asio's awaitable operators: the
// first to finish wins and the others are cancelled. Flag and Wakeup give the loop's own events a
// form such an alternative can take.
//
// g++ 12 miscompiles some coroutine forms: a co_await inside an if or while condition, inside a
// function call's arguments, or as `co_return co_await` (seen: SIGILL, a double free), and an
// initializer list inside a co_await expression, or a conditional expression that makes a
// temporary among an awaited call's arguments (seen: a backup run that hung). Await into
// a variable first, then use it; give an awaited call named variables.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/error.h"

namespace vmkiln::base::loop {

using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

// Wakes every coroutine waiting on it, any number of times: a waiter looks again at what it waits
// for after each wake. Its waits are cancellable, so a Wait can stand in an alternative.
class Wakeup {
 public:
  explicit Wakeup(const Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Ends every wait under way; a wait begun afterwards waits for the next call.
  void Notify() { timer.cancel(); }

  // Returns at the next Notify. A cancelled wait (the losing side of an alternative) throws
  // operation_aborted, so that no waiter goes on waiting after it.
  Task<> Wait() {
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
  }

 private:
  asio::steady_timer timer;
};

// A one-shot flag: once set, it stays set and every wait for it returns at once.
class Flag {
 public:
  explicit Flag(const Executor& ex) : wake(ex) {}

  void Set() {
    if (set) return;
    set = true;
    wake.Notify();
  }
  bool IsSet() const { return set; }

  // Returns once the flag is set.
  Task<> Wait() {
    while (!set) co_await wake.Wait();
  }

 private:
  bool set = false;
  Wakeup wake;
};

// Returns after `d` (at once for zero or less). A cancelled sleep returns at once, without an error.
inline Task<> Sleep(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Returns at `deadline` (at once for one that has passed). A cancelled sleep (the losing side of an
// alternative, or a wait its caller's own cancellation ends) throws operation_aborted, like
// Wakeup::Wait: a sleep that returned would pass for a deadline reached and let its caller run on
// after the alternative it stood in had ended.
inline Task<> SleepUntil(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs `fn` (a blocking library call) on a worker thread of its own and returns its result on the
// loop. The worker lives only as long as the call: it is joined once its result is back. The loop
// is never blocked. A worker that cannot start makes the call on the loop's thread instead. The
// wait is not cancellable: an alternative to it ends with it, so `fn` must be bounded.
template <class F>
auto OnWorker(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "OnWorker needs a result");
  const auto ex = co_await asio::this_coro::executor;
  auto init = [ex, fn = std::move(fn)](auto handler) mutable {
    struct State {
      F fn;
      decltype(handler) done;
      std::thread worker;
    };
    auto state = std::make_shared<State>(State{std::move(fn), std::move(handler), {}});
    auto finish = [ex, state](R result) {
      asio::post(ex, [state, result = std::move(result)]() mutable {
        // The worker posted this as its last act: joining it waits for its return alone.
        if (state->worker.joinable()) state->worker.join();
        std::move(state->done)(std::move(result));
      });
    };
    try {
      state->worker = std::thread([state, finish] { finish(state->fn()); });
    } catch (const std::system_error&) {
      finish(state->fn());
    }
  };
  R result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(init), asio::use_awaitable);
  co_return result;
}

}  // namespace vmkiln::base::loop

// The alternatives the launcher waits on in more than one file are compiled once, in loop.cpp:
// each `a || b` is a coroutine that spawns both sides into a parallel group, some hundred of Asio's
// functions that every file waiting on it would otherwise compile again. These are `a || b` of two
// tasks without a result (a wait against a sleep or a flag), its longer chains, and a task with a
// count or a status against one without.
namespace asio::experimental::awaitable_operators {
extern template awaitable<std::variant<std::monostate, std::monostate>, any_io_executor>
operator||(awaitable<void, any_io_executor>, awaitable<void, any_io_executor>);
extern template awaitable<std::variant<std::monostate, std::monostate, std::monostate>, any_io_executor>
operator||(awaitable<std::variant<std::monostate, std::monostate>, any_io_executor>, awaitable<void, any_io_executor>);
extern template awaitable<std::variant<std::monostate, std::monostate, std::monostate, std::monostate>, any_io_executor>
operator||(awaitable<std::variant<std::monostate, std::monostate, std::monostate>, any_io_executor>, awaitable<void, any_io_executor>);
extern template awaitable<std::variant<std::size_t, std::monostate>, any_io_executor>
operator||(awaitable<std::size_t, any_io_executor>, awaitable<void, any_io_executor>);
extern template awaitable<std::variant<vmkiln::base::Status, std::monostate>, any_io_executor>
operator||(awaitable<vmkiln::base::Status, any_io_executor>, awaitable<void, any_io_executor>);
}  // namespace asio::experimental::awaitable_operators
