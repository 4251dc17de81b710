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
  while (auto err = warnings->receive()) base::log::warning(err->text());
}

// SIGKILL to QEMU alone, then wait until it has ended: only then are its tap devices free, and
// the release that follows must not find them still held (with shutdown-timeout 0 it would give up
// at once and leave them behind). A killed process ends promptly; any number of threads may wait.
void killQemu(const std::shared_ptr<base::Process>& proc) {
  if (!proc) return;
  (void)proc->kill(SIGKILL);
  (void)proc->wait();
}

}  // namespace

base::Status VirtualMachine::Run() {
  if (exit.is_set()) return base::fail("vm: runs only once");

  // SIGHUP is held from here on (room for one), so that a hang-up while QEMU starts or after the
  // loop has left cannot end the launcher without its clean-up and leave QEMU running. The control
  // loop serves it while the guest runs.
  resetSig_ = base::signals::subscribe({SIGHUP});

  std::shared_ptr<base::Process> proc;
  {
    // Under the lock that Close takes first: once Close has begun, no QEMU starts, and the
    // arguments are not built from NICs whose devices the release is taking away.
    std::lock_guard lk(mu_);
    if (closing_) return base::fail("vm: shutting down");
    auto args = qemuArgs();
    if (!args) return base::fail(args.error());

    base::ProcessSpec launch;
    launch.program = "qemu-system-" + SystemTarget;
    launch.args = std::move(*args);
    launch.own_process_group = true;
    launch.stdin_null = true;
    auto started = base::Process::start(launch);
    if (!started) return base::fail(started.error());
    proc = *started;
    cmd = proc;
  }

  warnings_ = std::make_shared<base::Channel<base::Error>>();
  if (auto st = base::start_thread("vm", [w = warnings_] { printer(w); }); !st) return st;

  auto conn = qmp::QMP::New(qmpsocket, warnings_, durationSeconds(QMPTimeout));
  if (!conn) {
    killQemu(proc);
    exit.set();
    return base::fail(conn.error());
  }
  {
    std::lock_guard lk(mu_);
    qmp = *conn;
  }

  if (auto st = base::start_thread("vm", [this] { controlLoop(); }); !st) return st;

  auto st = proc->wait();
  exit.set();
  if (!st) return base::fail(st.error());
  return st->error();
}

void VirtualMachine::controlLoop() {
  auto wake = std::make_shared<base::Notifier>();
  auto& resetSig = resetSig_->queue();
  exit.watch(wake);
  resetSig.watch(wake);
  for (;;) {
    auto seen = wake->generation();
    if (exit.is_set()) break;
    if (resetSig.try_receive()) {
      if (auto r = Reset(); !r) base::log::error(r.error().text());
      continue;
    }
    wake->wait_past(seen);
  }
  // The subscription stays: a SIGHUP from now on waits unserved and is never acted upon.
  resetSig.unwatch(wake);
  exit.unwatch(wake);
}

base::Status VirtualMachine::Close() {
  std::shared_ptr<qmp::QMP> q;
  std::shared_ptr<base::Process> proc;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    q = qmp;
    proc = cmd;
  }
  if (!q) {
    killQemu(proc);
    release();
    return {};
  }

  base::Status result;
  if (!exit.is_set()) {
    if (auto r = q->Powerdown(); !r) {
      killQemu(proc);
      result = r;
    } else if (!exit.wait_for(durationSeconds(ShutdownTimeout))) {
      killQemu(proc);
      result = base::fail("vm: shutdown timeout");
    }
  }
  (void)q->Close();
  release();
  return result;
}

base::Status VirtualMachine::Reset() {
  std::shared_ptr<qmp::QMP> q;
  {
    std::lock_guard lk(mu_);
    q = qmp;
  }
  if (!q) return base::fail("vm: reset: qmp not initialized");
  return q->Reset();
}

}  // namespace vmkiln::vm
