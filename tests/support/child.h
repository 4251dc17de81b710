#pragma once
// Running programs from tests with base::Process: capture their output, wait for a line to show
// up, and tell when a signal sent to them has been taken off their pending set.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/process.h"

namespace vmkiln::test {

using namespace std::chrono_literals;

// Generous: tests wait for conditions, never for an amount of time.
inline constexpr std::chrono::seconds kDeadline{30};

// A started program whose standard output and standard error go into one pipe.
class Child {
 public:
  // Starts `program` with `args`; fails the current test (and returns a Child without process)
  // when it cannot start.
  Child(const std::string& program, std::vector<std::string> args);

  bool Started() const { return proc != nullptr; }
  base::Process& Proc() { return *proc; }

  // Reads output until it contains `needle` or the deadline passes; false then (or at end of
  // output without it).
  bool WaitFor(const std::string& needle, std::chrono::seconds deadline = kDeadline);

  // Reads the rest of the output (until the program and its children closed the pipe), waits for
  // the end and returns the status.
  base::ExitStatus Finish();

  // Everything read so far.
  const std::string& Output() const { return out; }

 private:
  // One read with a deadline; false at end of output or when the deadline passed.
  bool readSome(std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<base::Process> proc;
  base::Fd pipe;
  std::string out;
};

// Runs a process to its end with standard output captured; returns the output and sets `status`.
std::string RunOutput(base::ProcessSpec launch, base::ExitStatus* status = nullptr);

// The whole content of a file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Waits until the main thread of `pid` blocks `sig` (a program that takes its signals over blocks
// them first).
bool WaitSignalBlocked(pid_t pid, int sig, std::chrono::seconds deadline = kDeadline);

// Waits until `sig` is no longer pending for `pid`: the process has taken it (or ended).
bool WaitSignalTaken(pid_t pid, int sig, std::chrono::seconds deadline = kDeadline);

}  // namespace vmkiln::test
