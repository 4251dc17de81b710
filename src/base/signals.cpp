/*
 * Collects signals that the caller has already blocked, or gives them back to an ordinary action.
 * StopSignals joins two ways of noticing one: the descriptor from Open wakes a poll, and
 * TakePending then removes the signal from the queue. Unserve goes the other way, setting an
 * action and lifting the block.
 */
#include "base/signals.h"

#include <sys/signalfd.h>

#include <cerrno>

namespace vmkiln::base::signals {

sigset_t SetOf(std::span<const int> numbers) {
  sigset_t set;
  sigemptyset(&set);
  for (int n : numbers) sigaddset(&set, n);
  return set;
}

std::optional<int> TakePending(const sigset_t& set) {
  const timespec now{};
  for (;;) {
    const int sig = ::sigtimedwait(&set, nullptr, &now);
    if (sig > 0) return sig;
    if (errno != EINTR) return std::nullopt;  // EAGAIN: none waits
  }
}

Result<Fd> Open(const sigset_t& set) {
  Fd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) return Fail(SysError("signals: signalfd", ""));
  return fd;
}

StopSignals::StopSignals(const sigset_t& signals) : set(signals) {
  if (auto opened = Open(set)) fd = std::move(*opened);
}

bool StopSignals::Asked() {
  // Once one signal is remembered no more are taken, so the answer stays true and a later signal
  // remains pending.
  if (!taken) taken = TakePending(set);
  return taken.has_value();
}

void Unserve(int sig, Unserved what) {
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) what = Unserved::ignore;
  struct sigaction sa {};
  sa.sa_handler = what == Unserved::end ? SIG_DFL : SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  // The action is already set at this point; unblocking earlier would deliver a waiting signal
  // under the old one.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // Ignored, a waiting one is dropped; unblocked with its default action, a waiting one ends the
  // process here.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

}  // namespace vmkiln::base::signals
