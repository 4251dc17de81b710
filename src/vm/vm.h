#pragma once
// VirtualMachine: one guest's life. It holds the definition and the host side that Host prepared,
// starts QEMU and serves the guest on the launcher's one event loop until QEMU has ended, shutting
// it down gracefully when a stop signal comes.

#include <signal.h>

#include <bitset>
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
#include "control/control.h"
#include "control/states.h"
#include "definition/definition.h"
#include "host/host.h"
#include "vm/stop_reason.h"

namespace vmkiln::vm {

using definition::Definition;
using host::Host;

// One signal the launcher takes: the command it asks for while the guest runs (served as a
// client's request of that command is, by the command's handler), and what becomes of it while
// nothing serves it (a command that only reports, such as --check).
struct HandledSignal {
  int number;
  control::Command command;
  base::signals::Unserved unserved;
};

// The signals the launcher takes over, one row each: blocked before anything else of the launcher
// runs (main.cpp), read on the guest's event loop. A new one is a row here and its row in
// docs/reference.yml's "signals" (a test compares the two).
inline constexpr HandledSignal kSignals[] = {
    {SIGINT, control::Command::stop, base::signals::Unserved::end},
    {SIGTERM, control::Command::stop, base::signals::Unserved::end},
    {SIGHUP, control::Command::reset, base::signals::Unserved::end},
    {SIGUSR1, control::Command::backup, base::signals::Unserved::ignore},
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
  // Called once; the host is released by Close, not here. Returns why the life ended.
  StopReason Run(std::span<const HandledSignal> signals = kSignals);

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
  // A QEMU sent SIGTERM (its guest did not power off, and it did not quit when asked) gets this long
  // to end before it is killed.
  static constexpr std::chrono::seconds kTermWait{5};
  // A stop asked for while a reset waits for QEMU's answer waits this long more for it at most, then
  // goes on with the power-off: the reset's own limit (qmp-timeout) may be far longer.
  static constexpr std::chrono::seconds kResetWaitOnStop{2};

  // Whether QEMU was started, and whether it has ended.
  bool Started() const { return qemu != nullptr; }
  bool Ended() const;

  // The state the guest's life is in.
  control::State State() const { return state; }

 private:
  friend struct Life;

  // The one place where the state changes: enters `next` unless the life is past its stage already
  // (it never goes back: a stop that has begun stays begun), and tells the service manager (the
  // row's first message the first time, then its STATUS=, then `extend` as EXTEND_TIMEOUT_USEC
  // when it is not zero). Returns whether `next` was entered.
  bool enter(control::State next, std::chrono::microseconds extend = {});

  // QEMU's argument list (everything after the program name) for this guest as prepared.
  base::Result<std::vector<std::string>> qemuArgs() const;
  // backup-dir as QEMU is given it: absolute (a relative one is relative to the working directory),
  // so that no element of it is taken for a protocol.
  base::Result<std::string> backupDir() const;

  const std::string name;
  const std::string file;
  const Definition def;
  Host host;
  control::State state = control::State::preparing;
  // The states entered so far, for their rows' first messages.
  std::bitset<static_cast<size_t>(control::State::count)> entered;
  // The backup run under way: the drive being copied (from 1) of how many.
  size_t backupDrive = 0, backupDrives = 0;
  std::shared_ptr<base::Process> qemu;
};

// Loads and validates the definition at `file` (as the command line gave it) and prepares the host
// for it; `stop` is asked between the steps of the preparation and cuts a step that waits for a
// program short (Host::Prepare). The life is in its first state, preparing, from the start.
base::Result<std::unique_ptr<VirtualMachine>> New(const std::string& file, base::Cancellation* stop = nullptr);

}  // namespace vmkiln::vm
