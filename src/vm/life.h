#pragma once
// The guest's life on the event loop, as VirtualMachine::Run serves it: what vm.cpp and backup.cpp
// share. Everything here runs on the loop's one thread.

#include <chrono>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/loop.h"
#include "base/process.h"
#include "control/control.h"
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
  // The graceful shutdown, asked for by the stop signal `sig` (or a stop request, as SIGTERM).
  void Stop(int sig);

  // The control socket: made before QEMU starts, served until the life is over.
  base::Status OpenControl();
  base::loop::Task<> ServeControl();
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

  // A reset or backup asked for on the control socket, served in turn with the signals' cases.
  struct ControlCase {
    explicit ControlCase(const base::loop::Executor& ex) : done(ex) {}
    control::Command command = control::Command::reset;
    // Where a backup's output goes as it comes, besides the health-check ping.
    ping::Writer output;
    base::Status result;
    base::loop::Flag done;
  };
  std::deque<std::shared_ptr<ControlCase>> controlCases;
  asio::local::stream_protocol::acceptor control;
  // How the guest's end went, once `over` is set: what a stop request answers.
  std::string howEnded;
  base::loop::Flag over;
  // The backup run under way: the drive being copied (from 1) of how many.
  bool backingUp = false;
  size_t backupDrive = 0, backupDrives = 0;
  std::chrono::steady_clock::time_point qemuStarted;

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
  // One backup case: the run wrapped in the health-check pings, its output also to `output` when
  // given; its failure is a warning line, its outcome kept in the run directory and returned.
  base::loop::Task<base::Status> backupCase(const ping::Writer* output = nullptr);
  // The backup run with its output to `pingOut` and, when given, to `output` as well.
  base::loop::Task<base::Status> backupTo(const ping::Writer& pingOut, const ping::Writer* output);
  // Serves one connection of the control socket.
  base::loop::Task<> serveClient(asio::local::stream_protocol::socket sock);
  // The guest's status object, QEMU asked for its own state and its block jobs.
  base::loop::Task<nlohmann::json> statusNow();
  std::string stateNow() const;
  // The backup run: every drive marked for it copied by QEMU, handed to the hook and removed. A stop
  // or QEMU's end ends it: no drive or hook starts any more, the copy under way is cancelled and its
  // file removed, the hook's process group is ended.
  base::loop::Task<base::Status> backup(const ping::Writer& out);
  // Runs the backup hook `launch` in a process group of its own, ended when the life quits.
  base::loop::Task<base::Result<base::ExitStatus>> runHook(base::ProcessSpec launch, const ping::Writer& out);
};

}  // namespace vmkiln::vm
