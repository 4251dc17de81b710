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
#include "base/thread.h"

namespace vmkiln::cleanup {
namespace {

enum class Phase { idle, running, done };

// Process-wide and never destroyed: other threads may still use it while the process ends.
struct Registry {
  std::mutex m;  // guards closers and sig
  std::vector<Closer> closers;
  std::unique_ptr<base::signals::Subscription> sig;

  // The run-once guard of the clean-up body, and the flow that ran it.
  std::mutex onceM;
  std::condition_variable onceCv;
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
bool runOnce() {
  Registry& r = registry();
  std::unique_lock lk(r.onceM);
  if (r.phase == Phase::idle) {
    r.phase = Phase::running;
    r.runner = std::this_thread::get_id();
    lk.unlock();
    body();
    lk.lock();
    r.phase = Phase::done;
    lk.unlock();
    r.onceCv.notify_all();
    return true;
  }
  r.onceCv.wait(lk, [&] { return r.phase == Phase::done; });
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

void signalTask(std::shared_ptr<base::Channel<int>> sig) {
  std::optional<int> signo = sig->Receive();
  if (!signo) park();
  if (runOnce()) end(128 + *signo);
  park();
}

}  // namespace

base::Status Register(Closer c) {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  r.closers.push_back(std::move(c));
  if (r.sig) return {};
  r.sig = base::signals::Subscribe({SIGINT, SIGTERM});
  auto started = base::StartThread("cleanup", [q = r.sig->SharedQueue()] { signalTask(q); });
  // Without the signal task nobody would serve the subscription: leave the signals to their
  // default action rather than hold them for good.
  if (!started) r.sig.reset();
  return started;
}

void Cleanup() { (void)runOnce(); }

void Exit(int code) {
  if (runOnce()) end(code);
  park();
}

namespace internal {

std::string joinPieces(const std::vector<Piece>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && !pieces[i - 1].isText && !pieces[i].isText) out += ' ';
    out += pieces[i].text;
  }
  return out;
}

void fatal(const std::string& text) {
  if (!runOnce()) park();
  base::log::PrintStamped(text);
  end(1);
}

}  // namespace internal

}  // namespace vmkiln::cleanup
