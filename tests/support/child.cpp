/*
 * Runs programs with their output on a pipe, and polls /proc for how a process stands with a
 * signal. Child collects output step by step: WaitFor and Finish both draw from the pipe through
 * readSome into one growing string, so text read by one stays visible to the other. RunOutput does
 * a whole run in one call and captures standard output only. A program that cannot start fails the
 * current test instead of throwing.
 */
#include "support/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace vmkiln::test {

Child::Child(const std::string& program, std::vector<std::string> args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << base::ErrnoText(errno);
    return;
  }
  pipe.Reset(fds[0]);
  // This end closes when the constructor returns. The program and its children then hold the only
  // writers, so reading can reach end of output once they are gone.
  base::Fd w(fds[1]);
  base::ProcessSpec launch;
  launch.program = program;
  launch.args = std::move(args);
  launch.stdoutFd = w.Get();
  launch.stderrFd = w.Get();
  auto p = base::Process::Start(launch);
  if (!p) {
    ADD_FAILURE() << "start " << program << ": " << p.error().Text();
    return;
  }
  proc = *p;
}

bool Child::readSome(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative timeout as no limit, so an expired deadline must stop here. The cast
    // drops fractions: 0.4 ms left counts as 0.
    if (left.count() <= 0) return false;
    pollfd p{pipe.Get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(pipe.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }
}

bool Child::WaitFor(const std::string& needle, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (out.find(needle) == std::string::npos)
    if (!readSome(until)) return false;
  return true;
}

base::ExitStatus Child::Finish() {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  // Draining comes before Wait because a program blocked on a full pipe would never end.
  while (readSome(until)) {
  }
  auto st = proc->Wait();
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
  return st ? *st : base::ExitStatus{};
}

std::string RunOutput(base::ProcessSpec launch, base::ExitStatus* status) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return {};
  }
  base::Fd r(fds[0]);
  base::Fd w(fds[1]);
  launch.stdoutFd = w.Get();
  auto p = base::Process::Start(launch);
  // Without this close the loop below would never see end of output, as this process would still
  // hold a write end.
  w.Close();
  if (!p) {
    ADD_FAILURE() << "start " << launch.program << ": " << p.error().Text();
    return {};
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(r.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  auto st = (*p)->Wait();
  EXPECT_TRUE(st.has_value());
  if (status && st) *status = *st;
  return out;
}

namespace {

// Whether `sig` is in the signal mask of /proc/PID/status line `field` ("ShdPnd:", "SigBlk:").
bool inMask(pid_t pid, const std::string& field, int sig) {
  // A process that is gone has no such file, which reads as the signal not being in the mask.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) != 0) continue;
    // Signal n is bit n-1 of the hexadecimal mask: SIGTERM is 15, so a mask of 4000 shifted right
    // by 14 gives 1.
    unsigned long long mask = std::stoull(line.substr(field.size()), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
  }
  return false;
}

}  // namespace

bool WaitSignalBlocked(pid_t pid, int sig, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!inMask(pid, "SigBlk:", sig)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

bool WaitSignalTaken(pid_t pid, int sig, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The process-wide pending set.
  while (inMask(pid, "ShdPnd:", sig)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vmkiln::test
