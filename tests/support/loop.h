#pragma once
// Running a coroutine of the launcher's event loop to its end on the test's thread.

#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/loop.h"

namespace vmkiln::test {

// Runs `task` on a loop of its own until the loop has nothing left to do, and returns its result.
template <class T>
T RunLoop(base::loop::Task<T> task) {
  asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr failed;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T r) {
    if (e) failed = e;
    else result.emplace(std::move(r));
  });
  ctx.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*result);
}

}  // namespace vmkiln::test
