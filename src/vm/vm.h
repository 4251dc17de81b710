#pragma once
// VirtualMachine: one guest's life. It holds the definition and the host side that Host prepared,
// starts QEMU, serves the control loop while it runs, and shuts it down gracefully.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/event.h"
#include "base/signals.h"
#include "definition/definition.h"
#include "host/host.h"

namespace vmkiln::qmp {
class QMP;
class BlockJobs;
}
namespace vmkiln::base {
class Process;
}

namespace vmkiln::vm {

using definition::Definition;
using host::Host;

class VirtualMachine {
 public:
  // The guest `name` defined in `file`, with its host side already prepared.
  VirtualMachine(std::string name, std::string file, Definition def, Host host);
  ~VirtualMachine();
  VirtualMachine(const VirtualMachine&) = delete;
  VirtualMachine& operator=(const VirtualMachine&) = delete;

  const Host& HostSide() const { return host; }

  // A SIGHUP subscription made before the guest existed: what it holds is served once the guest runs.
  void HoldHangups(std::unique_ptr<base::signals::Subscription> hangups);

  // Starts QEMU and blocks until it has ended. Called once, by the entry point.
  base::Status Run();
  // The graceful shutdown and release; the closer the entry point registers for clean-up.
  base::Status Close();
  // Resets the guest through QMP.
  base::Status Reset();

  // Takes a live backup of every drive marked for it and hands each copy to the "backup" hook, whose
  // standard output and standard error go to `out`. Returns the first error; nothing is done
  // without backup-config.
  base::Status StartBackup(const std::function<void(std::string_view)>& out);

  // Whether QEMU was started, and whether it has ended.
  bool Started() const;
  bool Ended() const { return exit.IsSet(); }

 private:
  // QEMU's argument list (everything after the program name) for this guest as prepared.
  base::Result<std::vector<std::string>> qemuArgs() const;
  // Serves QEMU's end, SIGHUP and the SIGUSR1s of `backupSig`, one at a time, until QEMU has ended.
  void controlLoop(std::shared_ptr<base::signals::Subscription> backupSig);
  // One SIGUSR1 case of the control loop: a backup run wrapped in the health-check pings.
  void backupCase();

  const std::string name;
  const std::string file;
  const Definition def;
  Host host;

  // Guards cmd, qmp and closing between Run and Close.
  mutable std::mutex mu;
  bool closing = false;
  std::shared_ptr<qmp::QMP> qmp;
  std::shared_ptr<base::Process> cmd;
  // The drive-backup jobs of the QMP connection.
  std::shared_ptr<qmp::BlockJobs> blockJobs;
  // Set once, when QEMU has ended (or was killed because QMP never answered).
  base::Event exit;
  // SIGHUP for the control loop; subscribed from QEMU's start until the process ends.
  std::unique_ptr<base::signals::Subscription> resetSig;
  // Set when the control loop has left; shared with the loop's thread, which may still be setting it
  // while the record goes.
  std::shared_ptr<base::Event> loopDone;
  // The warnings channel: background errors for the printer task.
  std::shared_ptr<base::Channel<base::Error>> warnings;
};

// Loads and validates the definition at `file` (as the command line gave it) and prepares the host
// for it; `interrupted` is asked between the steps of the preparation (Host::Prepare).
base::Result<std::unique_ptr<VirtualMachine>> New(const std::string& file, const Host::Interrupted& interrupted = nullptr);

}  // namespace vmkiln::vm
