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
#include "base/process.h"
#include "base/signals.h"
#include "definition/definition.h"
#include "host/host.h"

namespace vmkiln::qmp {
class QMP;
class BlockJobs;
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
  // without backup-config. Once Close has begun, the run ends: no drive or hook starts any more,
  // the copy under way is cancelled and its file removed, and Close ends the hook's process group.
  base::Status StartBackup(const std::function<void(std::string_view)>& out);

  // A backup hook's process group gets this long after SIGTERM before SIGKILL, and this long more
  // to be gone after that.
  static constexpr std::chrono::seconds kHookGrace{5};
  static constexpr std::chrono::seconds kHookKilledWait{5};
  // While the guest has not powered off, the powerdown request is repeated this often: a guest
  // that was still booting when the first one came did not listen for it yet.
  static constexpr std::chrono::seconds kPowerdownRepeat{1};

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
  // Runs the backup hook `spec` in a process group of its own, known to Close while it runs.
  base::Result<base::ExitStatus> runHook(base::ProcessSpec spec, const std::function<void(std::string_view)>& out);
  // backup-dir as QEMU is given it: absolute (a relative one is relative to the working directory),
  // so that no element of it is taken for a protocol.
  base::Result<std::string> backupDir() const;
  // Ends the backup run under way as Close begins: the hook's process group, then a bounded wait
  // for the run's end (its failure ping included).
  void endBackupRun(base::Event& run, const std::shared_ptr<base::Process>& runningHook);
  // The powerdown request, repeated until the guest has powered off or `timeout` has passed; QEMU
  // is killed when it has not, or when the request fails, and a warning line says so.
  base::Status powerOff(qmp::QMP& q, const std::shared_ptr<base::Process>& proc, std::chrono::nanoseconds timeout);

  const std::string name;
  const std::string file;
  const Definition def;
  Host host;

  // Guards cmd, qmp, backupRun and hook between Run, the control loop and Close.
  mutable std::mutex mu;
  // Set (under mu) once Close has begun: no QEMU, reset, backup run or hook starts any more.
  base::Event closing;
  std::shared_ptr<qmp::QMP> qmp;
  std::shared_ptr<base::Process> cmd;
  // The backup run under way, set once it has ended; and its hook while that runs.
  std::shared_ptr<base::Event> backupRun;
  std::shared_ptr<base::Process> hook;
  // The drive-backup jobs of the QMP connection.
  std::shared_ptr<qmp::BlockJobs> blockJobs;
  // Set once, when QEMU has ended (or was killed because QMP never answered).
  base::Event exit;
  // SIGHUP for the control loop; subscribed from QEMU's start until the process ends.
  std::unique_ptr<base::signals::Subscription> resetSig;
  // SIGINT and SIGTERM as the control loop sees them (the clean-up serves them): a SIGHUP or
  // SIGUSR1 the signal thread read after one is never acted upon. From Run's start until the loop
  // has left.
  std::shared_ptr<base::signals::Subscription> stopSig;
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
