#pragma once
// Starting and waiting for programs. No shell is involved anywhere: a program gets its argument
// list as it stands. Children start with an empty signal mask and default signal dispositions.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "base/fd.h"

namespace vmkiln::base {

struct ProcessSpec {
  // A name without a slash is looked up in the directories of PATH.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // The environment as NAME=VALUE entries; nullopt inherits the launcher's.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty keeps the launcher's.
  std::string dir;
  // Put the child into a process group of its own (its group id is its process id).
  bool ownProcessGroup = false;
  // Descriptors for the child's standard streams; -1 inherits the launcher's, except that
  // standard input is the null device while stdinNull is set (a stdinFd given wins over it).
  // The launcher keeps its own descriptors; the child gets copies.
  bool stdinNull = true;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

// How a program ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code when !signaled
  int signal = 0;  // terminating signal when signaled

  bool Success() const { return !signaled && code == 0; }
  // "exit status N" or "signal: NAME" (lower-case name, such as killed or terminated).
  std::string Text() const;
  // The same as an Error, or none for a successful end.
  Status AsStatus() const;
};

// The lower-case name of a signal as the exit status text uses it ("killed", "terminated").
std::string SignalName(int sig);

// What cuts a wait for a program short outside the event loop (a stop signal while the host is
// prepared): a descriptor that becomes readable once it is asked, and the question itself.
class Cancellation {
 public:
  virtual ~Cancellation() = default;
  // Whether the wait must end; once true, always true. True whenever the descriptor is readable.
  virtual bool Asked() = 0;
  // Readable once Asked may have become true; -1 when there is none (then only Asked tells).
  virtual int Descriptor() const = 0;
};

// The error of a step that a Cancellation cut short: `text`, carrying ECANCELED, by which Cancelled
// knows it (among an error's causes too).
Error CancelledError(std::string text);
bool Cancelled(const Error& err);

// A started program, used from one thread at a time.
class Process {
 public:
  // Starts the program. Errors: the program not found on PATH
  // ("exec: \"NAME\": executable file not found in $PATH") or the system's error for the start
  // ("fork/exec PATH: description").
  static Result<std::shared_ptr<Process>> Start(const ProcessSpec& launch);

  // Closes the process descriptor. A child that was never waited for stays a zombie until the
  // launcher ends; it is not killed.
  ~Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid; }
  // A descriptor that becomes readable (POLLIN) once the process has ended; owned by this object.
  int EndFd() const { return pidfd.Get(); }

  // Waits for the end and reaps the child; later calls return the status collected then, at once.
  Result<ExitStatus> Wait();

  // Waits until the process has ended or `deadline` has passed, without reaping it; true when it
  // has ended. A process stuck in an uninterruptible sleep does not end, even when killed.
  bool AwaitEnd(Clock::time_point deadline);

  // Waits until the process has ended or `cancel` (when given) is asked, without reaping it; false
  // when `cancel` was asked while the process ran (one that has ended counts as ended, asked or
  // not). Should the wait itself fail, true: Wait then waits without `cancel`.
  bool AwaitEnd(Cancellation* cancel);

  // The status once the child has been reaped; nothing before. Never blocks.
  std::optional<ExitStatus> Reaped() const;

  // Sends `sig` to the process alone (not its group). Safe at any time: the signal goes through
  // a process descriptor, so once the child has ended this does nothing and succeeds, and a
  // recycled pid is never hit.
  Status Kill(int sig);
  // Sends `sig` to the process group it leads (it was started with ownProcessGroup), so that what
  // it started (a wrapper's child) gets it too, and to the process itself.
  Status KillGroup(int sig);
  // Whether SIGKILL was sent to it.
  bool Killed() const { return killed; }

  // Whether a process of the group this process leads (it was started with ownProcessGroup) still
  // runs; ended ones not yet reaped do not count.
  bool GroupRuns() const;

 private:
  Process(pid_t child, Fd childFd) : pid(child), pidfd(std::move(childFd)) {}
  const pid_t pid;
  const Fd pidfd;
  std::optional<ExitStatus> status;
  bool killed = false;
};

// A process descriptor of the process `pid` (pidfd_open(2), close-on-exec): readable once the
// process has ended, and a way to signal it that never hits a recycled pid. "pidfd_open: ..." when
// there is no such process or none can be had.
Result<Fd> OpenPidfd(pid_t pid);

// The process group of the process `pid`, from /proc; none when it does not run (any more).
std::optional<pid_t> ProcessGroupOf(pid_t pid);

// Looks `name` up as a program: a name with a slash is returned as it is; otherwise the first
// executable regular file of that name in the directories of PATH. An empty entry, and so an empty
// or unset PATH, never stands for the working directory.
Result<std::string> LookPath(const std::string& name);

// The same lookup in the directory list `path` (colon-separated) instead of PATH.
Result<std::string> LookPathIn(const std::string& name, std::string_view path);

}  // namespace vmkiln::base
