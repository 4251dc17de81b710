#pragma once
// Waiting for programs on the event loop: a program's end, its output as it comes, the end of its
// process group. Each wait is a coroutine of the loop and can stand in an alternative.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/loop.h"
#include "base/process.h"

namespace vmkiln::base {

// Returns once `proc` has ended, without reaping it.
loop::Task<> AwaitEnd(Process& proc);

// Returns once no process of the group `proc` leads (it was started with ownProcessGroup) runs,
// looked at every 50 ms.
loop::Task<> AwaitGroupEnd(const Process& proc);

// Whether `proc` ends within `limit`.
loop::Task<bool> AwaitEndWithin(Process& proc, Duration limit);

// Runs `launch` to its end with its standard output and standard error both going, in the order
// produced, to `out` (its own stdoutFd and stderrFd are not used). Reading stops once the program
// has ended: the output of children it left running is not waited for. `started`, when given, is
// called with the process right after it started, before any output is read.
loop::Task<Result<ExitStatus>> RunWithOutput(ProcessSpec launch, std::function<void(std::string_view)> out,
                                             std::function<void(const std::shared_ptr<Process>&)> started = nullptr);

// Ends the process group `proc` leads (it was started with ownProcessGroup): SIGTERM to the group,
// then SIGKILL to whatever of it still runs once `grace` has passed, then a wait of at most
// `killedWait` more. True when no process of the group runs any more. The group is looked at every
// 50 ms and signalled only while a process of it was found running, so its number is never used
// long after the group has gone.
loop::Task<bool> EndGroup(const Process& proc, Duration grace, Duration killedWait);

}  // namespace vmkiln::base
