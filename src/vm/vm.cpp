// Running the guest: QEMU's start, the QMP connection, the control loop, the graceful shutdown.

#include "vm/vm.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/thread.h"
#include "qmp/drive_backup.h"
#include "ping/ping.h"
#include "qmp/qmp.h"
#include "definition/names.h"
#include "vm/qemu_args.h"

namespace vmkiln::vm {
namespace {

using namespace std::chrono_literals;

// A killed QEMU ends within moments; one stuck in an uninterruptible sleep (a hung network image)
// may never end. The wait for it is bounded by the shutdown timeout, but never shorter than this.
constexpr std::chrono::nanoseconds kKilledQemuWait = 10s;

// A QEMU whose monitor connection ended is given this long to end itself before it counts as one
// that still runs: it closes its descriptors while it exits, a moment before it has ended.
constexpr std::chrono::nanoseconds kEndAfterHangup = 500ms;

// Prints every background error it is handed, for as long as the process lives.
void printer(std::shared_ptr<base::Channel<base::Error>> warnings) {
  while (auto err = warnings->Receive()) base::log::PrintWarning(err->Text());
}

// SIGKILL to QEMU alone, then wait until it has ended: only then are its tap devices free for the
// release that follows. A QEMU that does not end within `limit` is reported and left behind.
void killQemu(const std::shared_ptr<base::Process>& proc, std::chrono::nanoseconds limit) {
  if (!proc) return;
  (void)proc->Kill(SIGKILL);
  if (!proc->AwaitEnd(base::DeadlineAfter(std::max(limit, kKilledQemuWait))))
    base::log::PrintError(fmt::format("vm: qemu (pid {}) did not end after SIGKILL", proc->Pid()));
}

}  // namespace

VirtualMachine::VirtualMachine(std::string n, std::string f, Definition d, Host h)
    : name(std::move(n)), file(std::move(f)), def(std::move(d)), host(std::move(h)) {}

// The launcher keeps its record until the process ends; a record that goes earlier (in tests) waits
// for its control loop, which uses it.
VirtualMachine::~VirtualMachine() {
  if (loopDone) loopDone->Wait();
}

bool VirtualMachine::Started() const {
  std::lock_guard lk(mu);
  return cmd != nullptr;
}

base::Result<std::vector<std::string>> VirtualMachine::qemuArgs() const {
  QemuHostFacts facts{
      .name = name,
      .file = file,
      .cwd = base::CurrentDir(),
      .qmpsocket = host.Where().qmpsocket,
      .seedImage = host.SeedImage(),
      .taps = host.TapNames(),
  };
  return QemuArgs(def, facts);
}

base::Status VirtualMachine::Run() {
  if (exit.IsSet()) return base::Fail("vm: runs only once");

  // SIGHUP is held from here on (room for one), unless it is already, so that a hang-up while QEMU
  // starts or after the loop has left cannot end the launcher without its clean-up and leave QEMU
  // running. The control loop serves it while the guest runs.
  if (!resetSig) resetSig = base::signals::Subscribe({SIGHUP});
  stopSig = base::signals::Subscribe({SIGINT, SIGTERM});

  std::shared_ptr<base::Process> proc;
  {
    // Under the lock that Close takes first: once Close has begun, no QEMU starts, and the
    // arguments are not built from tap devices that the release is taking away.
    std::lock_guard lk(mu);
    if (closing.IsSet()) return base::Fail("vm: shutting down");
    auto args = qemuArgs();
    if (!args) return base::Fail(args.error());

    base::ProcessSpec launch;
    launch.program = definition::QemuProgram(def.systemTarget);
    launch.args = std::move(*args);
    launch.ownProcessGroup = true;
    launch.stdinNull = true;
    if (auto st = host.RecordQemuStart(); !st) return base::Fail(st.error());
    auto started = base::Process::Start(launch);
    if (!started) return base::Fail(started.error());
    proc = *started;
    cmd = proc;
    if (auto st = host.RecordQemu(proc->Pid()); !st) base::log::PrintError(st.error().Text());
  }

  warnings = std::make_shared<base::Channel<base::Error>>();
  if (auto st = base::StartThread("vm", [w = warnings] { printer(w); }); !st) return st;

  auto jobs = qmp::BlockJobs::Create();
  auto conn = qmp::QMP::New(host.Where().qmpsocket, {proc->Pid(), proc->EndFd()}, warnings,
                            definition::DurationSeconds(def.qmpTimeout), jobs->Listeners());
  if (!conn) {
    // A QEMU that refused its arguments (a missing image, an unknown machine) has ended, or is
    // about to: its end, not the connection's, is what to report; its own message is above.
    if (proc->AwaitEnd(base::DeadlineAfter(kEndAfterHangup))) {
      auto st = proc->Wait();
      exit.Set();
      if (!st) return base::Fail(st.error());
      if (auto end = st->AsStatus(); !end) return end;
      return base::Fail(conn.error());  // it ended with status 0 before QMP was ready
    }
    killQemu(proc, definition::DurationSeconds(def.shutdownTimeout));
    exit.Set();
    return base::Fail(conn.error());
  }
  {
    std::lock_guard lk(mu);
    qmp = *conn;
    blockJobs = jobs;
  }

  // SIGUSR1 is served only while the loop runs (room for one); before and after it is ignored. The
  // subscription is made here, before the loop's thread starts, so that the guest counts as running
  // only once it is in place.
  std::shared_ptr<base::signals::Subscription> backupSig = base::signals::Subscribe({SIGUSR1});
  auto done = std::make_shared<base::Event>();
  if (auto st = base::StartThread("vm", [this, done, backupSig]() mutable {
        controlLoop(std::move(backupSig));
        done->Set();
      });
      !st)
    return st;
  loopDone = done;

  auto st = proc->Wait();
  exit.Set();
  if (!st) return base::Fail(st.error());
  return st->AsStatus();
}

void VirtualMachine::controlLoop(std::shared_ptr<base::signals::Subscription> backupSig) {
  auto wake = std::make_shared<base::Notifier>();
  auto& resetQueue = resetSig->Queue();
  auto& backupQueue = backupSig->Queue();
  auto& stopQueue = stopSig->Queue();
  exit.Watch(wake);
  resetQueue.Watch(wake);
  backupQueue.Watch(wake);
  stopQueue.Watch(wake);
  // Once a shutdown has begun, a SIGHUP would turn the power-off into a reboot and a SIGUSR1 would
  // start a run the shutdown ends at once: both are dropped. The stop queue is looked at after the
  // others, so a SIGINT or SIGTERM read before the signal taken is always seen.
  bool shuttingDown = false;
  for (;;) {
    auto seen = wake->Generation();
    if (exit.IsSet()) break;
    const bool hangup = resetQueue.TryReceive().has_value();
    const bool backup = !hangup && backupQueue.TryReceive().has_value();
    if (stopQueue.TryReceive() || closing.IsSet()) shuttingDown = true;
    if (hangup) {
      if (shuttingDown) continue;
      if (auto r = Reset(); !r) base::log::PrintError(r.error().Text());
      continue;
    }
    if (backup) {
      if (!shuttingDown) backupCase();
      continue;
    }
    wake->WaitPast(seen);
  }
  // The SIGHUP subscription stays: a SIGHUP from now on waits unserved and is never acted upon.
  stopQueue.Unwatch(wake);
  backupQueue.Unwatch(wake);
  resetQueue.Unwatch(wake);
  exit.Unwatch(wake);
  backupSig->Cancel();
  stopSig->Cancel();
}

void VirtualMachine::backupCase() {
  auto run = std::make_shared<base::Event>();
  {
    std::lock_guard lk(mu);
    if (closing.IsSet()) return;
    backupRun = run;
  }
  auto result = ping::Call(def.healthchecksPingUrl, warnings, [this](const ping::Writer& out) { return StartBackup(out); });
  // The run's own outcome is printed here, after its failure ping and before Close, which may be
  // waiting for this run, lets the process end.
  if (!result) base::log::PrintWarning(result.error().Text());
  {
    std::lock_guard lk(mu);
    backupRun.reset();
  }
  run->Set();
}

void VirtualMachine::endBackupRun(base::Event& run, const std::shared_ptr<base::Process>& runningHook) {
  if (runningHook) (void)runningHook->EndGroup(kHookGrace, kHookKilledWait);
  // Every step of the run is bounded: the cancel of a copy (the command, then the job's end), or
  // the hook's end, and its two pings.
  const auto qmpTimeout = definition::DurationSeconds(def.qmpTimeout);
  const auto limit = 2 * qmpTimeout + 2 * qmp::BlockJobs::kJobEndWait + kHookGrace + kHookKilledWait + 2 * ping::kTimeout;
  if (!run.WaitFor(limit))
    base::log::PrintWarning(fmt::format("vm: the backup run did not end within {} s of the shutdown",
                                        std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

base::Status VirtualMachine::Close() {
  std::shared_ptr<qmp::QMP> q;
  std::shared_ptr<base::Process> proc;
  std::shared_ptr<base::Event> run;
  std::shared_ptr<base::Process> runningHook;
  {
    std::lock_guard lk(mu);
    closing.Set();
    q = qmp;
    proc = cmd;
    run = backupRun;
    runningHook = hook;
  }
  if (run) endBackupRun(*run, runningHook);
  const auto shutdownTimeout = definition::DurationSeconds(def.shutdownTimeout);
  if (!q) {
    killQemu(proc, shutdownTimeout);
    host.Release();
    return {};
  }

  base::Status result;
  if (!exit.IsSet()) result = powerOff(*q, proc, shutdownTimeout);
  (void)q->Close();
  host.Release();
  return result;
}

base::Status VirtualMachine::powerOff(qmp::QMP& q, const std::shared_ptr<base::Process>& proc,
                                      std::chrono::nanoseconds timeout) {
  const auto deadline = base::DeadlineAfter(timeout);
  for (;;) {
    if (auto r = q.Powerdown(); !r) {
      // A QEMU whose guest has just powered off ends its connection too: no failure.
      if (exit.IsSet() || proc->AwaitEnd(base::DeadlineAfter(kEndAfterHangup))) return {};
      killQemu(proc, timeout);
      base::log::PrintWarning("vm: powerdown: " + r.error().Text() + "; QEMU was killed");
      return r;
    }
    if (exit.WaitUntil(std::min(deadline, base::DeadlineAfter(kPowerdownRepeat)))) return {};
    if (base::Clock::now() < deadline) continue;
    killQemu(proc, timeout);
    // With a shutdown timeout of 0 the kill is what the definition asks for.
    if (def.shutdownTimeout > 0)
      base::log::PrintWarning(
          fmt::format("vm: the guest did not power off within {} s; QEMU was killed", def.shutdownTimeout));
    return base::Fail("vm: shutdown timeout");
  }
}

base::Status VirtualMachine::Reset() {
  std::shared_ptr<qmp::QMP> q;
  {
    std::lock_guard lk(mu);
    q = qmp;
  }
  if (!q) return base::Fail("vm: reset: qmp not initialized");
  if (closing.IsSet()) return {};  // a reset now would undo the power-off
  return q->Reset();
}

void VirtualMachine::HoldHangups(std::unique_ptr<base::signals::Subscription> hangups) {
  resetSig = std::move(hangups);
}

base::Result<std::unique_ptr<VirtualMachine>> New(const std::string& file, const Host::Interrupted& interrupted) {
  auto def = definition::LoadDefinition(file);
  if (!def) return base::Fail(def.error());
  const std::string name = definition::DefinitionName(file);
  auto host = Host::Prepare(name, file, *def, interrupted);
  if (!host) return base::Fail(host.error());
  return std::make_unique<VirtualMachine>(name, file, std::move(*def), std::move(*host));
}

}  // namespace vmkiln::vm
