// vmkiln: runs the QEMU virtual machine described by one definition file.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <exception>

#include "base/log.h"
#include "base/notify.h"
#include "base/signals.h"
#include "cli/cli.h"
#include "cleanup/cleanup.h"
#include "vm/vm.h"

namespace {

using namespace vmkiln;

// Runs the clean-up when the entry flow leaves its scope, whichever way it leaves.
struct CleanupGuard {
  CleanupGuard() = default;
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;
  ~CleanupGuard() { cleanup::Cleanup(); }
};

using vm::kSignals;

sigset_t signalsFor(control::Command command) {
  sigset_t set;
  sigemptyset(&set);
  for (const auto& s : kSignals)
    if (s.command == command) sigaddset(&set, s.number);
  return set;
}

// Before anything else of the launcher runs (right after the dynamic loader):
// - a standard descriptor that was closed is opened on the null device, so that the first file,
//   socket or pipe the launcher opens never becomes a standard stream (QEMU would inherit its
//   listening socket as its standard error, say, and its own messages would be lost);
// - the signals the launcher takes over are blocked, so that none of them can take its default
//   action while the launcher starts.
void early(int, char**, char**) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor: this one.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) ::close(opened);
  }
  sigset_t set;
  sigemptyset(&set);
  for (const auto& s : kSignals) sigaddset(&set, s.number);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const earlySetUp)(int, char**, char**) = early;

// The preparation looks for a stop signal between its steps, ends a step that waits for a program
// when one comes, and rolls back what it made; a SIGHUP waits for the guest, a SIGUSR1 is dropped
// once the guest's life reads it.
[[noreturn]] void run(int argc, char** argv) {
  CleanupGuard guard;
  base::notify::Init();
  // A command that only reports holds nothing: the signals get their unserved actions.
  auto unserve = [] {
    for (const auto& s : kSignals) base::signals::Unserve(s.number, s.unserved);
  };
  if (auto status = cli::Command(argc, argv, unserve)) cleanup::Exit(*status);
  if (argc < 2) {
    std::fputs("usage: vmkiln config.yml\n", stderr);
    cleanup::Exit(2);
  }
  base::signals::StopSignals stop(signalsFor(control::Command::stop));
  auto stopped = [&] { return vm::StopReason::Signal(*stop.Signal()).ExitStatus(); };
  auto made = vm::New(argv[1], &stop);
  if (!made) {
    if (stop.Asked()) {
      // The signal decides the end. A step that failed by itself is still told; one that the
      // signal cut short is not.
      if (!base::Cancelled(made.error())) base::log::PrintError(made.error().Text());
      cleanup::Exit(stopped());
    }
    cleanup::Fatal(made.error());
  }
  // The machine lives until the process ends; the registry only refers to it.
  vm::VirtualMachine* machine = made->release();
  cleanup::Register([machine] { return machine->Close(); });
  if (stop.Asked()) cleanup::Exit(stopped());
  const vm::StopReason end = machine->Run();
  if (auto failed = end.FatalError()) cleanup::Fatal(*failed);
  cleanup::Exit(end.ExitStatus());
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard error (the reader of a pipe gone) must not end the launcher: its lines are
  // dropped instead.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    run(argc, argv);
  } catch (const std::exception& e) {
    // Nothing should throw this far; if something does, the guard's clean-up has run during the
    // unwinding, and the end is the ordinary fatal line rather than an abort.
    cleanup::Fatal(e.what());
  } catch (...) {
    cleanup::Fatal("unknown exception");
  }
}
