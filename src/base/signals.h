#pragma once
// The signals the launcher takes over. They are blocked in the process's first thread before
// anything else runs, so that none of them ever takes its default action unasked; from then on each
// phase of the launcher decides what becomes of them:
//  - a command that only reports (--check, --plan) gives each its unserved action (Unserve);
//  - the preparation of the host looks for a stop signal between its steps, and a step that waits
//    for a program ends it when one comes (StopSignals);
//  - the guest's life reads every one of them from a signal descriptor (Open) on its event loop.
// A signal that waits blocked is kept once by the kernel: a second one of the same kind while the
// first waits is the same signal.

#include <signal.h>

#include <initializer_list>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/fd.h"
#include "base/process.h"

namespace vmkiln::base::signals {

// What becomes of a signal that nobody serves.
enum class Unserved {
  end,     // its default action ends the process
  ignore,  // it is dropped
};

// The set of the signals `numbers`.
sigset_t SetOf(std::span<const int> numbers);

// Takes one signal of `set` that waits blocked, without waiting for one; nothing when none waits.
std::optional<int> TakePending(const sigset_t& set);

// A non-blocking descriptor from which the signals of `set`, blocked, are read one
// signalfd_siginfo at a time.
Result<Fd> Open(const sigset_t& set);

// A stop asked for by a signal of a set, blocked, for the plain calls before the event loop: looked
// for between their steps (Asked), and watched by a step's wait for a program (a Cancellation).
class StopSignals final : public Cancellation {
 public:
  // Without a signal descriptor (none could be had) a wait for a program does not see the signal;
  // the steps still do, between them.
  explicit StopSignals(const sigset_t& set);
  // Takes a signal of the set that waits, the first time one does.
  bool Asked() override;
  // A signal descriptor of the set: readable while one of them waits, not yet taken.
  int Descriptor() const override { return fd.Get(); }
  // The signal that asked; nothing while none came.
  std::optional<int> Signal() const { return taken; }

 private:
  sigset_t set;
  Fd fd;
  std::optional<int> taken;
};

// From now on `sig` gets `what` when it comes, and so does one that waits already: `end` restores
// its default action and unblocks it (a waiting one ends the process at once); `ignore` drops it. A
// signal the process was started with ignored (nohup ignores SIGHUP) stays ignored.
void Unserve(int sig, Unserved what);

}  // namespace vmkiln::base::signals
