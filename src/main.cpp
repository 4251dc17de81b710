// vmkiln: runs the QEMU virtual machine described by one definition file.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <exception>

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

// The signals the launcher takes over, and what becomes of each one while nobody subscribes to it.
// Subscribed to, SIGINT and SIGTERM end the launcher in an orderly way, SIGHUP resets the guest and
// SIGUSR1 takes a live backup.
using base::signals::Unsubscribed;
constexpr base::signals::HandledSignal kSignals[] = {
    {SIGINT, Unsubscribed::end},
    {SIGTERM, Unsubscribed::end},
    {SIGHUP, Unsubscribed::end},
    {SIGUSR1, Unsubscribed::ignore},
};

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

// Until the guest is registered for the clean-up, SIGINT and SIGTERM go to `stop`: they stop the
// preparation, which rolls back what it made. SIGHUP goes to `hangups`, held for the guest.
[[noreturn]] void run(int argc, char** argv, std::unique_ptr<base::signals::Subscription> stop,
                      std::unique_ptr<base::signals::Subscription> hangups) {
  CleanupGuard guard;
  if (auto status = cli::Command(argc, argv)) cleanup::Exit(*status);
  if (argc < 2) {
    std::fputs("usage: vmkiln config.yml\n", stderr);
    cleanup::Exit(2);
  }
  std::optional<int> stopSignal;
  auto interrupted = [&] {
    if (!stopSignal) stopSignal = stop->Queue().TryReceive();
    return stopSignal.has_value();
  };
  auto made = vm::New(argv[1], interrupted);
  if (!made) {
    if (interrupted()) cleanup::Exit(128 + *stopSignal);
    cleanup::Fatal(made.error());
  }
  // The machine lives until the process ends; the registry only refers to it.
  vm::VirtualMachine* machine = made->release();
  machine->HoldHangups(std::move(hangups));
  if (auto st = cleanup::Register([machine] { return machine->Close(); }); !st) cleanup::Fatal(st.error());
  // From here the registry serves SIGINT and SIGTERM; one that came before is served the same way.
  if (interrupted()) cleanup::Exit(128 + *stopSignal);
  stop->Cancel();
  if (auto r = machine->Run(); !r) cleanup::Fatal(r.error());
  cleanup::Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard error (the reader of a pipe gone) must not end the launcher: its lines are
  // dropped instead.
  ::signal(SIGPIPE, SIG_IGN);
  // Subscribed before the signal thread starts, so that no signal finds nobody to take it.
  auto stop = base::signals::Subscribe({SIGINT, SIGTERM});
  auto hangups = base::signals::Subscribe({SIGHUP});
  // Before any other thread exists, so that every thread inherits the blocked signals.
  if (auto st = base::signals::Init(kSignals); !st) cleanup::Fatal(st.error());
  try {
    run(argc, argv, std::move(stop), std::move(hangups));
  } catch (const std::exception& e) {
    // Nothing should throw this far; if something does, the guard's clean-up has run during the
    // unwinding, and the end is the ordinary fatal line rather than an abort.
    cleanup::Fatal(e.what());
  } catch (...) {
    cleanup::Fatal("unknown exception");
  }
}
