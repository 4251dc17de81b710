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

  std::shared_ptr<base::Process> proc;
  {
    // Under the lock that Close takes first: once Close has begun, no QEMU starts, and the
    // arguments are not built from tap devices that the release is taking away.
    std::lock_guard lk(mu);
    if (closing) return base::Fail("vm: shutting down");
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
  auto conn = qmp::QMP::New(host.Where().qmpsocket, warnings, definition::DurationSeconds(def.qmpTimeout), jobs->Listeners(),
                            proc->EndFd());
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
  exit.Watch(wake);
  resetQueue.Watch(wake);
  backupQueue.Watch(wake);
  for (;;) {
    auto seen = wake->Generation();
    if (exit.IsSet()) break;
    if (resetQueue.TryReceive()) {
      if (auto r = Reset(); !r) base::log::PrintError(r.error().Text());
      continue;
    }
    if (backupQueue.TryReceive()) {
      backupCase();
      continue;
    }
    wake->WaitPast(seen);
  }
  // The SIGHUP subscription stays: a SIGHUP from now on waits unserved and is never acted upon.
  backupQueue.Unwatch(wake);
  resetQueue.Unwatch(wake);
  exit.Unwatch(wake);
  backupSig->Cancel();
}

void VirtualMachine::backupCase() {
  auto result = ping::Call(def.healthchecksPingUrl, warnings, [this](const ping::Writer& out) { return StartBackup(out); });
  // The run's own outcome is never lost: the loop waits until the printer takes it.
  if (!result) warnings->Send(result.error());
}

base::Status VirtualMachine::Close() {
  std::shared_ptr<qmp::QMP> q;
  std::shared_ptr<base::Process> proc;
  {
    std::lock_guard lk(mu);
    closing = true;
    q = qmp;
    proc = cmd;
  }
  const auto shutdownTimeout = definition::DurationSeconds(def.shutdownTimeout);
  if (!q) {
    killQemu(proc, shutdownTimeout);
    host.Release();
    return {};
  }

  base::Status result;
  if (!exit.IsSet()) {
    if (auto r = q->Powerdown(); !r) {
      killQemu(proc, shutdownTimeout);
      result = r;
    } else if (!exit.WaitFor(shutdownTimeout)) {
      killQemu(proc, shutdownTimeout);
      result = base::Fail("vm: shutdown timeout");
    }
  }
  (void)q->Close();
  host.Release();
  return result;
}

base::Status VirtualMachine::Reset() {
  std::shared_ptr<qmp::QMP> q;
  {
    std::lock_guard lk(mu);
    q = qmp;
  }
  if (!q) return base::Fail("vm: reset: qmp not initialized");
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
