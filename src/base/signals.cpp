#include "base/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/thread.h"

namespace vmkiln::base::signals {
namespace {

// Process-wide and never destroyed: the signal thread may still route while the process ends.
struct Router {
  std::mutex m;  // guards subs; held while routing, so Cancel() waits for a routing under way
  std::vector<Subscription*> subs;
  // Set once by Init, before the signal thread starts; read-only afterwards.
  std::vector<HandledSignal> table;
  bool ignoredAtStart[NSIG] = {};
};

Router& router() {
  static Router* r = new Router;
  return *r;
}

sigset_t handledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const HandledSignal& s : Handled()) sigaddset(&set, s.number);
  return set;
}

bool ignoredWhenUnsubscribed(int sig) {
  const Router& r = router();
  if (r.ignoredAtStart[sig]) return true;
  for (const HandledSignal& s : r.table)
    if (s.number == sig) return s.unsubscribed == Unsubscribed::ignore;
  return false;
}

// What becomes of a signal nobody has asked for: its table entry decides.
void unsubscribedAction(int sig) {
  if (ignoredWhenUnsubscribed(sig)) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // reached only by a signal whose default action does not end the process
}

void route(int sig) {
  bool subscribed = false;
  {
    Router& r = router();
    std::lock_guard lk(r.m);
    for (Subscription* s : r.subs) {
      if (!s->Wants(sig)) continue;
      subscribed = true;
      s->Queue().Offer(sig);  // a full queue drops it
    }
  }
  if (!subscribed) unsubscribedAction(sig);
}

void signalLoop(int fd) {
  for (;;) {
    signalfd_siginfo si{};
    ssize_t n = ::read(fd, &si, sizeof si);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof si)) {
      log::PrintError(n < 0 ? "signals: read signalfd: " + ErrnoText(errno) : "signals: short read from signalfd");
      return;
    }
    route(static_cast<int>(si.ssi_signo));
  }
}

}  // namespace

const std::vector<HandledSignal>& Handled() { return router().table; }

Status Init(std::span<const HandledSignal> table) {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [table] {
    Router& r = router();
    r.table.assign(table.begin(), table.end());
    for (const HandledSignal& s : r.table) {
      struct sigaction old {};
      if (::sigaction(s.number, nullptr, &old) == 0) r.ignoredAtStart[s.number] = old.sa_handler == SIG_IGN;
    }
    sigset_t set = handledSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Fd fd(::signalfd(-1, &set, SFD_CLOEXEC));
    if (!fd) {
      result = Fail(SysError("signals: signalfd", ""));
      return;
    }
    // The thread starts with the mask just set, so the signals stay blocked there too. It owns the
    // descriptor; when it cannot start, the descriptor is closed with it.
    result = StartThread("signals", [fd = std::move(fd)] { signalLoop(fd.Get()); });
  });
  return result;
}

Subscription::Subscription(std::vector<int> wanted)
    : sigs(std::move(wanted)), queue(std::make_shared<Channel<int>>(1)) {
  Router& r = router();
  std::lock_guard lk(r.m);
  r.subs.push_back(this);
}

Subscription::~Subscription() { Cancel(); }

bool Subscription::Wants(int sig) const { return std::find(sigs.begin(), sigs.end(), sig) != sigs.end(); }

void Subscription::Cancel() {
  Router& r = router();
  std::lock_guard lk(r.m);
  std::erase(r.subs, this);
}

std::unique_ptr<Subscription> Subscribe(std::initializer_list<int> sigs) {
  return std::make_unique<Subscription>(std::vector<int>(sigs));
}

}  // namespace vmkiln::base::signals
