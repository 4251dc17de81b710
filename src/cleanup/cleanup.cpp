#include "cleanup/cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/signals.h"

namespace vmkiln::cleanup {
namespace {

enum class Phase { idle, running, done };

// Process-wide and never destroyed: other threads may still use it while the process ends.
struct Registry {
  std::mutex m;  // guards closers and sig
  std::vector<Closer> closers;
  std::unique_ptr<base::signals::Subscription> sig;

  // The run-once guard of the clean-up body, and the flow that ran it.
  std::mutex once_m;
  std::condition_variable once_cv;
  Phase phase = Phase::idle;
  std::thread::id runner;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void body() {
  Registry& r = registry();
  std::vector<Closer> taken;
  {
    std::lock_guard lk(r.m);
    taken.swap(r.closers);
  }
  for (auto& c : taken) (void)c();
}

// Runs the body through the run-once guard. True when the calling flow is the one that ran it
// (now or earlier), that is the flow that ends the process.
bool run_once() {
  Registry& r = registry();
  std::unique_lock lk(r.once_m);
  if (r.phase == Phase::idle) {
    r.phase = Phase::running;
    r.runner = std::this_thread::get_id();
    lk.unlock();
    body();
    lk.lock();
    r.phase = Phase::done;
    lk.unlock();
    r.once_cv.notify_all();
    return true;
  }
  r.once_cv.wait(lk, [&] { return r.phase == Phase::done; });
  return r.runner == std::this_thread::get_id();
}

[[noreturn]] void end(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

// Another flow ran the clean-up and ends the process; this one must not.
[[noreturn]] void park() {
  for (;;) ::pause();
}

void signal_task(std::shared_ptr<base::Channel<int>> sig) {
  std::optional<int> signo = sig->receive();
  if (!signo) park();
  if (run_once()) end(128 + *signo);
  park();
}

}  // namespace

void Register(Closer c) {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  r.closers.push_back(std::move(c));
  if (!r.sig) {
    r.sig = base::signals::subscribe({SIGINT, SIGTERM});
    std::thread(signal_task, r.sig->shared_queue()).detach();
  }
}

void Cleanup() { (void)run_once(); }

void Exit(int code) {
  if (run_once()) end(code);
  park();
}

namespace detail {

std::string sprint(const std::vector<Piece>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && !pieces[i - 1].is_text && !pieces[i].is_text) out += ' ';
    out += pieces[i].text;
  }
  return out;
}

void fatal(const std::string& text) {
  if (!run_once()) park();
  base::log::stamped(text);
  end(1);
}

}  // namespace detail

}  // namespace vmkiln::cleanup
