#pragma once
// The release's short-lived workers: jobs run at the same time and joined before the call returns.

#include <functional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vmkiln::base {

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
