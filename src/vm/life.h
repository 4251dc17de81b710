#pragma once
// The guest's life on the event loop, as VirtualMachine::Run serves it: what vm.cpp and backup.cpp
// share. Everything here runs on the loop's one thread.

#include <memory>
#include <span>

#include <asio/posix/stream_descriptor.hpp>

#include "base/error.h"
#include "base/loop.h"
#include "base/process.h"
#include "ping/ping.h"
#include "vm/vm.h"

namespace vmkiln::qmp {
class QMP;
class BlockJobs;
}  // namespace vmkiln::qmp

namespace vmkiln::vm {

struct Life {
  Life(VirtualMachine& machine, const base::loop::Executor& ex, std::span<const HandledSignal> table);

  // The whole life: serves the guest, then ends whatever still waits on the loop.
  base::loop::Task<Ending> Live();
  // Acts on one signal read from `signals`, as its row of the table says.
  void Route(int sig);
  // A problem met in the background, printed at once as a "warning: " line.
  static void Warn(const base::Error& err);

  VirtualMachine& vm;
  asio::posix::stream_descriptor signals;
  const std::span<const HandledSignal> table;

  // The first stop signal; 0 while none came.
  int stopSignal = 0;
  base::loop::Flag stopping;
  // QEMU has ended; qemuEnd holds how.
  base::loop::Flag ended;
  base::Result<base::ExitStatus> qemuEnd = base::ExitStatus{};
  // Stopping or ended: a backup run under way ends.
  base::loop::Flag quitting;
  // The life is over: every waiter still on the loop leaves.
  base::loop::Flag done;
  // The serving looks again at what waits for it.
  base::loop::Wakeup wake;
  // A reset and a backup run wait to be served (room for one each).
  bool resetWaiting = false;
  bool backupWaiting = false;
  // The monitor is connected: the guest counts as running.
  bool running = false;

  std::shared_ptr<base::Process> qemu;
  std::shared_ptr<qmp::QMP> qmp;
  std::shared_ptr<qmp::BlockJobs> blockJobs;

 private:
  base::Status startQemu();
  base::loop::Task<Ending> serve();
  // SIGKILL to QEMU alone, then a bounded wait for its end: only then are its tap devices free for
  // the release. A QEMU that does not end is reported and left behind.
  base::loop::Task<> killQemu();
  // The powerdown request, repeated until the guest has powered off or the shutdown timeout has
  // passed; QEMU is killed when it has not, or when the request fails, and a warning line says so.
  base::loop::Task<base::Status> powerOff();
  base::Status qemuStatus() const;
  // One backup case: the run wrapped in the health-check pings; its failure is a warning line.
  base::loop::Task<> backupCase();
  // The backup run: every drive marked for it copied by QEMU, handed to the hook and removed. A stop
  // or QEMU's end ends it: no drive or hook starts any more, the copy under way is cancelled and its
  // file removed, the hook's process group is ended.
  base::loop::Task<base::Status> backup(const ping::Writer& out);
  // Runs the backup hook `launch` in a process group of its own, ended when the life quits.
  base::loop::Task<base::Result<base::ExitStatus>> runHook(base::ProcessSpec launch, const ping::Writer& out);
};

}  // namespace vmkiln::vm
