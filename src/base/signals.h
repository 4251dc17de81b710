#pragma once
// The signals the launcher takes over. They are blocked in the process's first thread before
// anything else runs, so that none of them ever takes its default action unasked; from then on each
// phase of the launcher decides what becomes of them:
//  - a command that only reports (--check, --plan) gives each its unserved action (Unserve);
//  - the preparation of the host looks for a stop signal between its steps (TakePending);
//  - the guest's life reads every one of them from a signal descriptor (Open) on its event loop.
// A signal that waits blocked is kept once by the kernel: a second one of the same kind while the
// first waits is the same signal.

#include <signal.h>

#include <initializer_list>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/fd.h"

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

// From now on `sig` gets `what` when it comes, and so does one that waits already: `end` restores
// its default action and unblocks it (a waiting one ends the process at once); `ignore` drops it. A
// signal the process was started with ignored (nohup ignores SIGHUP) stays ignored.
void Unserve(int sig, Unserved what);

}  // namespace vmkiln::base::signals
