#pragma once
// The clean-up registry: the one place where the process ends in an orderly way. It keeps the
// closers that must run before the process ends and runs them exactly once, whichever way the
// launcher's one flow leaves: Exit, Fatal, or the end of main's scope. A stop signal reaches it as
// an ordinary Exit with status 128 plus the signal's number, once the guest's life has served it.

#include <functional>
#include <string_view>

#include "base/error.h"

namespace vmkiln::cleanup {

// One object to close before the process ends; its result is ignored.
using Closer = std::function<base::Status()>;

// Appends `c` to the closers. A closer registered after the clean-up has taken the closers is
// never closed.
void Register(Closer c);

// Runs the clean-up once per process: the closers in registration order, then the line for any
// warnings folded and not yet told (base::log::FlushWarnings). Later calls, a closer's own
// included, return at once.
void Cleanup();

// Cleanup, then ends the process with status `code`.
[[noreturn]] void Exit(int code);

// Cleanup, then the fatal log line ("YYYY/MM/DD HH:MM:SS text") on standard error, then status 1.
[[noreturn]] void Fatal(std::string_view text);
// The same with the error's text.
[[noreturn]] void Fatal(const base::Error& err);

}  // namespace vmkiln::cleanup
