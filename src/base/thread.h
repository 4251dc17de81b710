#pragma once
// Starting the launcher's detached tasks. A thread the system cannot create is an error value, not
// an exception: an exception would end the process without its clean-up.

#include <functional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vmkiln::base {

// Starts `f` on a detached thread; on failure "AREA: start thread: description" with its errno.
template <class F>
Status StartThread(std::string_view area, F&& f) {
  try {
    std::thread(std::forward<F>(f)).detach();
  } catch (const std::system_error& e) {
    std::string text(area);
    text += ": start thread: ";
    text += ErrnoText(e.code().value());
    return Fail(Error::WithErrno(std::move(text), e.code().value()));
  }
  return {};
}

// Runs every job at the same time and returns when all have ended: the last on the calling thread,
// each other one on a thread of its own (so a single job starts no thread). A job whose thread
// cannot start runs on the calling thread instead.
inline void RunConcurrently(std::vector<std::function<void()>> jobs) {
  if (jobs.empty()) return;
  std::vector<std::thread> threads;
  threads.reserve(jobs.size() - 1);
  for (size_t i = 0; i + 1 < jobs.size(); ++i) {
    try {
      threads.emplace_back(jobs[i]);
    } catch (const std::system_error&) {
      jobs[i]();
    }
  }
  jobs.back()();
  for (auto& t : threads) t.join();
}

}  // namespace vmkiln::base
