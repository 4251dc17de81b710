#pragma once
// VirtualMachine: one guest's life. It holds the definition and the host side that Host prepared,
// starts QEMU and serves the guest on the launcher's one event loop until QEMU has ended, shutting
// it down gracefully when a stop signal comes.

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/signals.h"
#include "definition/definition.h"
#include "host/host.h"

namespace vmkiln::vm {

using definition::Definition;
using host::Host;

// What a signal the launcher takes does while the guest runs.
enum class SignalAction {
  stop,    // the graceful shutdown: power-off, then the release; the launcher ends with 128 + N
  reset,   // the guest is reset
  backup,  // a live backup run
};

// One signal the launcher takes: what it does while the guest runs, and what becomes of it while
// nothing serves it (a command that only reports, such as --check).
struct HandledSignal {
  int number;
  SignalAction action;
  base::signals::Unserved unserved;
};

// How the guest's life ended.
struct Ending {
  // The stop signal that shut the guest down; 0 when QEMU ended by itself.
  int stopSignal = 0;
  // QEMU's own end ("exit status 1"), or why the guest could not run; no error for a clean end.
  base::Status status;
};

struct Life;

class VirtualMachine {
 public:
  // The guest `name` defined in `file`, with its host side already prepared.
  VirtualMachine(std::string name, std::string file, Definition def, Host host);
  ~VirtualMachine();
  VirtualMachine(const VirtualMachine&) = delete;
  VirtualMachine& operator=(const VirtualMachine&) = delete;

  const Host& HostSide() const { return host; }

  // The guest's whole life on the event loop: starts QEMU, connects to its monitor and serves the
  // signals of `signals` (blocked, as the launcher blocks them before anything else) until QEMU has
  // ended. A stop signal shuts the guest down gracefully first. Signals that came before are served
  // as they would have been then: a stop at once, one reset once the guest runs, backups dropped.
  // Called once; the host is released by Close, not here.
  Ending Run(std::span<const HandledSignal> signals);

  // The release: QEMU killed when it still runs (a life cut short), then the host given back. The
  // closer the entry point registers for the clean-up; idempotent.
  base::Status Close();

  // A backup hook's process group gets this long after SIGTERM before SIGKILL, and this long more
  // to be gone after that.
  static constexpr std::chrono::seconds kHookGrace{5};
  static constexpr std::chrono::seconds kHookKilledWait{5};
  // While the guest has not powered off, the powerdown request is repeated this often: a guest
  // that was still booting when the first one came did not listen for it yet.
  static constexpr std::chrono::seconds kPowerdownRepeat{1};

  // Whether QEMU was started, and whether it has ended.
  bool Started() const { return qemu != nullptr; }
  bool Ended() const;

 private:
  friend struct Life;

  // QEMU's argument list (everything after the program name) for this guest as prepared.
  base::Result<std::vector<std::string>> qemuArgs() const;
  // backup-dir as QEMU is given it: absolute (a relative one is relative to the working directory),
  // so that no element of it is taken for a protocol.
  base::Result<std::string> backupDir() const;

  const std::string name;
  const std::string file;
  const Definition def;
  Host host;
  bool ran = false;
  bool closed = false;
  std::shared_ptr<base::Process> qemu;
  // SIGKILL was sent to QEMU and its end awaited already.
  bool qemuKilled = false;
};

// Loads and validates the definition at `file` (as the command line gave it) and prepares the host
// for it; `interrupted` is asked between the steps of the preparation (Host::Prepare).
base::Result<std::unique_ptr<VirtualMachine>> New(const std::string& file, const Host::Interrupted& interrupted = nullptr);

}  // namespace vmkiln::vm
