#pragma once
// A QEMU (or any program) started directly for a test or a benchmark: its standard output and
// error go to a log file, and it is killed and reaped when the owner goes. Header-only so the
// benchmarks can use it as well.

#include <fcntl.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/process.h"

namespace vmkiln::test {

class ChildProcess {
 public:
  // Starts `argv` (argv[0] looked up on PATH); `log` receives standard output and error.
  ChildProcess(const std::vector<std::string>& argv, const std::string& log) {
    base::Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out || argv.empty()) return;
    base::ProcessSpec launch;
    launch.program = argv[0];
    launch.args.assign(argv.begin() + 1, argv.end());
    launch.stdoutFd = out.Get();
    launch.stderrFd = out.Get();
    if (auto p = base::Process::Start(launch)) proc = *p;
  }
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return proc != nullptr; }
  // Its process id; 0 when it did not start.
  pid_t Pid() const { return proc ? proc->Pid() : 0; }
  // A descriptor that becomes readable once it has ended; -1 when it did not start.
  int EndFd() const { return proc ? proc->EndFd() : -1; }

  // SIGKILL and reap; nothing when it has already ended.
  void Kill() {
    if (!proc) return;
    (void)proc->Kill(SIGKILL);
    (void)proc->Wait();
    proc.reset();
  }

 private:
  std::shared_ptr<base::Process> proc;
};

}  // namespace vmkiln::test
