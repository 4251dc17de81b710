#pragma once
// The event loop of a test: an io_context run on the test's own thread, one step at a time, until
// what the test waits for is there. Whatever plays the other side (a scripted peer, QEMU) runs on
// threads or processes of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/loop.h"

namespace vmkiln::test {

class Loop {
 public:
  // Generous: only reached when something is broken.
  static constexpr std::chrono::seconds kBound{30};

  base::loop::Executor Executor() { return ctx.get_executor(); }

  // Runs `task` on the loop until it completes and returns its result (an exception it throws
  // goes on out of Run).
  template <class T>
  T Run(base::loop::Task<T> task) {
    std::optional<T> out;
    std::exception_ptr err;
    bool done = false;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
      err = e;
      if (!e) out.emplace(std::move(v));
      done = true;
    });
    Until([&] { return done; }, "the task did not complete");
    if (err) std::rethrow_exception(err);
    return std::move(*out);
  }

  void Run(base::loop::Task<> task) {
    std::exception_ptr err;
    bool done = false;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
      err = e;
      done = true;
    });
    Until([&] { return done; }, "the task did not complete");
    if (err) std::rethrow_exception(err);
  }

  // Runs the loop until `cond` holds. When nothing is left on the loop, or past the bound, the
  // test fails and the program ends: the loop's coroutines may still refer to the test's objects.
  void Until(const std::function<bool()>& cond, const char* what = "the condition never held") {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    ctx.restart();
    while (!cond()) {
      if (ctx.run_one_until(deadline) == 0 && !cond()) {
        ADD_FAILURE() << what << (ctx.stopped() ? ": nothing left on the loop" : " within the bound");
        std::fflush(nullptr);
        std::abort();
      }
    }
  }

  // Runs the loop until nothing is left on it.
  void Drain() {
    ctx.restart();
    ctx.run_for(kBound);
    EXPECT_TRUE(ctx.stopped()) << "work left on the loop after " << kBound.count() << " s";
  }

 private:
  asio::io_context ctx;
};

}  // namespace vmkiln::test
