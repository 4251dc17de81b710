// Running the guest: QEMU's start, the QMP connection, the control loop, the graceful shutdown.

#include <signal.h>

#include <chrono>
#include <memory>

#include "base/channel.h"
#include "base/event.h"
#include "base/log.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/thread.h"
#include "qmp/qmp.h"
#include "vm/utils.h"
#include "vm/vm.h"

namespace vmkiln::vm {
namespace {

// Prints every background error it is handed, for as long as the process lives.
void printer(std::shared_ptr<base::Channel<base::Error>> warnings) {
  while (auto err = warnings->Receive()) base::log::PrintWarning(err->Text());
}

// SIGKILL to QEMU alone, then wait until it has ended: only then are its tap devices free, and
// the release that follows must not find them still held (with shutdown-timeout 0 it would give up
// at once and leave them behind). A killed process ends promptly; any number of threads may wait.
void killQemu(const std::shared_ptr<base::Process>& proc) {
  if (!proc) return;
  (void)proc->Kill(SIGKILL);
  (void)proc->Wait();
}

}  // namespace

base::Status VirtualMachine::Run() {
  if (exit.IsSet()) return base::Fail("vm: runs only once");

  // SIGHUP is held from here on (room for one), so that a hang-up while QEMU starts or after the
  // loop has left cannot end the launcher without its clean-up and leave QEMU running. The control
  // loop serves it while the guest runs.
  resetSig = base::signals::Subscribe({SIGHUP});

  std::shared_ptr<base::Process> proc;
  {
    // Under the lock that Close takes first: once Close has begun, no QEMU starts, and the
    // arguments are not built from NICs whose devices the release is taking away.
    std::lock_guard lk(mu);
    if (closing) return base::Fail("vm: shutting down");
    auto args = qemuArgs();
    if (!args) return base::Fail(args.error());

    base::ProcessSpec launch;
    launch.program = "qemu-system-" + SystemTarget;
    launch.args = std::move(*args);
    launch.ownProcessGroup = true;
    launch.stdinNull = true;
    auto started = base::Process::Start(launch);
    if (!started) return base::Fail(started.error());
    proc = *started;
    cmd = proc;
  }

  warnings = std::make_shared<base::Channel<base::Error>>();
  if (auto st = base::StartThread("vm", [w = warnings] { printer(w); }); !st) return st;

  auto conn = qmp::QMP::New(qmpsocket, warnings, durationSeconds(QMPTimeout));
  if (!conn) {
    killQemu(proc);
    exit.Set();
    return base::Fail(conn.error());
  }
  {
    std::lock_guard lk(mu);
    qmp = *conn;
  }

  if (auto st = base::StartThread("vm", [this] { controlLoop(); }); !st) return st;

  auto st = proc->Wait();
  exit.Set();
  if (!st) return base::Fail(st.error());
  return st->AsStatus();
}

void VirtualMachine::controlLoop() {
  auto wake = std::make_shared<base::Notifier>();
  auto& resetQueue = resetSig->Queue();
  exit.Watch(wake);
  resetQueue.Watch(wake);
  for (;;) {
    auto seen = wake->Generation();
    if (exit.IsSet()) break;
    if (resetQueue.TryReceive()) {
      if (auto r = Reset(); !r) base::log::PrintError(r.error().Text());
      continue;
    }
    wake->WaitPast(seen);
  }
  // The subscription stays: a SIGHUP from now on waits unserved and is never acted upon.
  resetQueue.Unwatch(wake);
  exit.Unwatch(wake);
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
  if (!q) {
    killQemu(proc);
    release();
    return {};
  }

  base::Status result;
  if (!exit.IsSet()) {
    if (auto r = q->Powerdown(); !r) {
      killQemu(proc);
      result = r;
    } else if (!exit.WaitFor(durationSeconds(ShutdownTimeout))) {
      killQemu(proc);
      result = base::Fail("vm: shutdown timeout");
    }
  }
  (void)q->Close();
  release();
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

}  // namespace vmkiln::vm
