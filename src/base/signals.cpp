#include "base/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/log.h"

namespace vmkiln::base::signals {
namespace {

// Process-wide and never destroyed: the signal thread may still route while the process ends.
struct Router {
  std::mutex m;  // guards subs; held while routing, so cancel() waits for a routing under way
  std::vector<Subscription*> subs;
  bool ignored_at_start[NSIG] = {};
};

Router& router() {
  static Router* r = new Router;
  return *r;
}

sigset_t handled_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : handled()) sigaddset(&set, s);
  return set;
}

// What the system does with a signal nobody has asked for.
void default_action(int sig) {
  if (sig == SIGUSR1 || router().ignored_at_start[sig]) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of these signals ends the process
}

void route(int sig) {
  bool subscribed = false;
  {
    Router& r = router();
    std::lock_guard lk(r.m);
    for (Subscription* s : r.subs) {
      if (!s->wants(sig)) continue;
      subscribed = true;
      s->queue().offer(sig);  // a full queue drops it
    }
  }
  if (!subscribed) default_action(sig);
}

void signal_loop(int fd) {
  for (;;) {
    signalfd_siginfo si{};
    ssize_t n = ::read(fd, &si, sizeof si);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof si)) {
      log::error(n < 0 ? "signals: read signalfd: " + errno_text(errno) : "signals: short read from signalfd");
      return;
    }
    route(static_cast<int>(si.ssi_signo));
  }
}

}  // namespace

const std::vector<int>& handled() {
  static const std::vector<int> sigs{SIGINT, SIGTERM, SIGHUP, SIGUSR1};
  return sigs;
}

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    Router& r = router();
    for (int s : handled()) {
      struct sigaction old {};
      if (::sigaction(s, nullptr, &old) == 0) r.ignored_at_start[s] = old.sa_handler == SIG_IGN;
    }
    sigset_t set = handled_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0) {
      log::error("signals: signalfd: " + errno_text(errno));
      return;
    }
    // The thread starts with the mask just set, so the signals stay blocked there too.
    std::thread(signal_loop, fd).detach();
  });
}

Subscription::Subscription(std::vector<int> sigs)
    : sigs_(std::move(sigs)), queue_(std::make_shared<Channel<int>>(1)) {
  Router& r = router();
  std::lock_guard lk(r.m);
  r.subs.push_back(this);
}

Subscription::~Subscription() { cancel(); }

bool Subscription::wants(int sig) const { return std::find(sigs_.begin(), sigs_.end(), sig) != sigs_.end(); }

void Subscription::cancel() {
  Router& r = router();
  std::lock_guard lk(r.m);
  std::erase(r.subs, this);
}

std::unique_ptr<Subscription> subscribe(std::initializer_list<int> sigs) {
  return std::make_unique<Subscription>(std::vector<int>(sigs));
}

}  // namespace vmkiln::base::signals
