#pragma once
// The guest's life on the event loop, as VirtualMachine::Run serves it: what vm.cpp, dispatch.cpp,
// control_socket.cpp and backup.cpp share. Everything here runs on the loop's one thread.
//
// What the life is in is the machine's one state (control::State, changed by enter); why it ends is
// one StopReason. What reaches the life, a signal, a client's request or a QEMU event, is
// dispatched through the tables of dispatch.cpp.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fd.h"
#include "base/loop.h"
#include "base/process.h"
#include "control/control.h"
#include "control/states.h"
#include "ping/ping.h"
#include "qmp/qmp.h"
#include "vm/console.h"
#include "vm/stop_reason.h"
#include "vm/vm.h"

namespace vmkiln::qmp {
class BlockJobs;
class GuestAgent;
}  // namespace vmkiln::qmp

namespace vmkiln::vm {

struct Life;

// A connection of the control socket, with the request it carries.
struct Client {
  asio::local::stream_protocol::socket sock;
  // False once the client is gone or stopped reading: nothing more is written to it.
  bool reading = true;
  pid_t pid = 0;  // the client's process
};

// A reset or a backup run (or any command served in turn) waiting to be served: asked for by a
// signal or by a client. Cases are served one at a time, in the order they came.
struct Case {
  Case(const base::loop::Executor& ex, control::Command c, bool signal, bool fullCopy = false)
      : command(c), bySignal(signal), full(fullCopy), done(ex) {}
  const control::Command command;
  // Asked for by a signal: room for one of each command waiting.
  const bool bySignal;
  // A backup that copies every drive whole (vmkiln --backup --full).
  const bool full;
  // Where a backup's output goes as it comes, besides the health-check ping (a client's).
  ping::Writer output;
  base::Status result;
  base::loop::Flag done;
};

// How the life serves one command of the control socket, whether a client or a signal asks for it.
// Every command has its row (dispatch.cpp; a static_assert checks that none is missing).
struct CommandHandler {
  control::Command command;
  // A client's request: answered by this coroutine, which writes the replies.
  base::loop::Task<> (Life::*fromClient)(Client& client, const control::Request& request);
  // A signal of kSignals that asks for the command; null: no signal may ask for it.
  void (Life::*fromSignal)(int sig, control::Command command);
  // A case served in turn, to its end; null: the command is not a case.
  base::loop::Task<base::Status> (Life::*serve)(Case& c);
  // A signal's case that comes before the guest runs waits for it (true) or is dropped (false).
  bool heldUntilRunning;
};

// How the life reacts to one QEMU event (dispatch.cpp). A reaction runs on the loop while the event
// is read and must not wait; an error it returns is a warning line.
struct EventReaction {
  // The events it reacts to, each the same way.
  std::span<const std::string_view> events;
  base::Status (*react)(Life& life, const EventReaction& row, const qmp::EventData& ev);
  // For a reaction that stops the guest: the launcher's exit status.
  int exitStatus = 0;
};

struct Life {
  // How QEMU was ended when it did not end by itself (endQemu).
  enum class Ending { quit, terminated, killed };

  Life(VirtualMachine& machine, const base::loop::Executor& ex, std::span<const HandledSignal> table);

  // The whole life: serves the guest, then ends whatever still waits on the loop.
  base::loop::Task<StopReason> Live();
  // Acts on one signal read from `signals`, as its row of the table says.
  void Route(int sig);
  // Asks for the graceful shutdown: the first reason stands, later ones change nothing.
  void Stop(StopReason why);

  // The control socket: made before QEMU starts, served until the life is over.
  base::Status OpenControl();
  base::loop::Task<> ServeControl();
  // A problem met in the background, printed at once as a "warning: " line.
  static void Warn(const base::Error& err);

  // The one state of the machine and what it has reached. Past(s): the life is at s's stage or
  // beyond it (a stop has begun past `running`, say).
  control::State State() const { return vm.state; }
  bool Past(control::State s) const;
  bool Running() const { return control::Row(State()).serving; }
  // Enters `next` (VirtualMachine::enter) and wakes whatever waits for the state to change.
  bool Enter(control::State next, std::chrono::microseconds extend = {});
  // Return once a stop was asked for, and once QEMU has ended (and been reaped).
  base::loop::Task<> stopRequest();
  base::loop::Task<> endOfQemu();

  // The handlers of dispatch.cpp.
  base::loop::Task<> answerStatus(Client& client, const control::Request& request);
  base::loop::Task<> answerStop(Client& client, const control::Request& request);
  base::loop::Task<> answerCase(Client& client, const control::Request& request);
  base::loop::Task<> answerConsole(Client& client, const control::Request& request);
  void signalStop(int sig, control::Command command);
  void signalCase(int sig, control::Command command);
  base::loop::Task<base::Status> resetCase(Case& c);
  base::loop::Task<base::Status> backupCase(Case& c);

  VirtualMachine& vm;
  asio::posix::stream_descriptor signals;
  const std::span<const HandledSignal> table;

  // Why the life ends, once a stop was asked for.
  std::optional<StopReason> stopAsked;
  // Every change of state.
  base::loop::Wakeup changed;
  // Set by Enter once the life is stopping or QEMU has ended: a backup run under way ends.
  base::loop::Flag quitting;
  // QEMU has ended; qemuEnd holds how.
  base::Result<base::ExitStatus> qemuEnd = base::ExitStatus{};
  // The life is over: every waiter still on the loop leaves; a stop request learns howEnded.
  base::loop::Flag done;
  std::string howEnded;
  // The serving looks again at what waits for it.
  base::loop::Wakeup wake;
  std::deque<std::shared_ptr<Case>> cases;
  asio::local::stream_protocol::acceptor control;
  std::chrono::steady_clock::time_point qemuStarted;

  std::shared_ptr<base::Process> qemu;
  std::shared_ptr<qmp::QMP> qmp;
  std::shared_ptr<qmp::BlockJobs> blockJobs;
  // With guest-agent: the agent's channel, and whether the guest has its port open (an agent runs
  // there), as QEMU says (query-chardev, then VSERPORT_CHANGE).
  std::shared_ptr<qmp::GuestAgent> agent;
  bool agentOpen = false;
  // With console: the guest's console, read from QEMU's start on (serveConsole), and its FIFOs,
  // held open from before QEMU starts until serveConsole takes them.
  std::unique_ptr<Console> console;
  base::Fd consoleIn, consoleOut;

  // The backup run under way: what the run directory keeps of the last runs (where each drive's
  // chain stands), updated as each drive's file is handed over; the bitmaps to remove once that is
  // saved (node, name); what kinds of copy it made.
  control::LastBackup backupRecord;
  std::vector<std::pair<std::string, std::string>> retiredBitmaps;
  bool copiedFull = false, copiedIncrement = false;
  bool backupQuiesced = false;

 private:
  base::Status startQemu();
  // With guest-agent: connects to the agent's channel and learns whether the port is open; a
  // failure is a warning line, and backups are then crash-consistent.
  base::loop::Task<> openAgent();
  // With console: makes the console's FIFOs and opens both ends of each (so that neither QEMU nor
  // the launcher ever waits for the other to open them, nor sees their end).
  base::Status openConsoleChannel();
  // Reads the console until QEMU has ended (or the life is over), and writes what the input's
  // holder types.
  base::loop::Task<> serveConsole();
  base::loop::Task<StopReason> serve();
  // Queues a case; false when one asked for by a signal waits already (room for one).
  bool queue(const std::shared_ptr<Case>& c);
  // SIGKILL to QEMU's process group, then a bounded wait for its end: only then are its tap devices free for
  // the release. A QEMU that does not end is reported and left behind.
  base::loop::Task<> killQemu();
  // Ends a QEMU that has not ended by itself in the first of these ways that works: the QMP "quit"
  // (while the monitor is connected), its answer and QEMU's end awaited at most qmp-timeout;
  // SIGTERM to its process group, its end awaited kTermWait; SIGKILL (killQemu). The first two let
  // QEMU close its images: a persistent dirty bitmap stays consistent, QEMU's caches are written.
  base::loop::Task<Ending> endQemu();
  // endQemu, with howEnded set from how (`atTimeout`: the guest did not power off in time).
  base::loop::Task<Ending> endQemuAs(bool atTimeout);
  // The powerdown request, repeated until the guest has powered off or the shutdown timeout has
  // passed; QEMU is ended (endQemu) when it has not, or when the request cannot be written, and a
  // warning line says so and how. A request written but not answered is not repeated: QEMU's end
  // is waited for.
  base::loop::Task<base::Status> powerOff();
  base::Status qemuStatus() const;
  // One backup run wrapped in the health-check pings, its output also to `output` when given, every
  // drive copied whole when `forced`; its failure is a warning line, its outcome kept in the run
  // directory (with where each drive's chain stands) and returned.
  base::loop::Task<base::Status> pingedBackup(const ping::Writer* output, bool forced);
  base::loop::Task<base::Status> backupTo(const ping::Writer& pingOut, const ping::Writer* output, bool forced);
  // Serves one connection of the control socket.
  base::loop::Task<> serveClient(asio::local::stream_protocol::socket sock);
  // The guest's status object, QEMU asked for its own state and its block jobs.
  base::loop::Task<nlohmann::json> statusNow();
  // The backup run: every drive marked for it copied by QEMU (whole, or in incremental mode what
  // changed since its last backup, as PlanCopy says; `forced`: whole), handed to the hook and
  // removed. A stop or QEMU's end ends it: no drive or hook starts any more, the copy under way is
  // cancelled and its file removed, the hook's process group is ended.
  base::loop::Task<base::Status> backup(const ping::Writer& out, bool forced);
  // The parts of a backup run: what it shares, each drive's copy; the plan and the names of a copy
  // (stale bitmaps removed), its file handed to the hook, and what is left of the copies from
  // `from` on when the run fails there (files removed, the bitmaps made with them dropped).
  struct BackupRun;
  struct DriveCopy;
  base::loop::Task<> planCopy(BackupRun& run, DriveCopy& c);
  base::loop::Task<base::Status> handOver(BackupRun& run, DriveCopy& c);
  base::loop::Task<> abandonCopies(BackupRun& run, std::vector<DriveCopy>& copies, size_t from);
  // Removes the bitmap the copy's transaction made, unless the copy was handed over.
  base::loop::Task<> dropAddedBitmap(BackupRun& run, DriveCopy& c);
  // With guest-agent, around the instant of the copies: the agent synced and the guest's
  // filesystems frozen (guest-agent-timeout for each answer; what does not work is a warning line
  // and the copies are crash-consistent), then thawed, the thaw asked for again every kThawRepeat
  // in the background (keepThawing) until the guest says its filesystems are thawed or QEMU ends.
  struct Freeze {
    bool asked = false;   // a freeze was sent: a thaw must follow
    bool frozen = false;  // and the agent said it was done
  };
  base::loop::Task<Freeze> freezeGuest();
  base::loop::Task<> thawGuest();
  base::loop::Task<> keepThawing(std::shared_ptr<qmp::GuestAgent> channel);
  static constexpr std::chrono::seconds kThawRepeat{1};
  // Removes a dirty bitmap of the drive `node`; a failure is a warning line while QEMU runs.
  base::loop::Task<> dropBitmap(const std::string& node, const std::string& name, const std::string& drive);
  // Runs the backup hook `launch` in a process group of its own, ended when the life quits.
  base::loop::Task<base::Result<base::ExitStatus>> runHook(base::ProcessSpec launch, const ping::Writer& out);
};

// The addresses (ADDRESS/PREFIX) of the guest's interfaces but the loopback, from the agent's
// guest-network-get-interfaces.
std::vector<std::string> AgentAddresses(const nlohmann::json& interfaces);

// How the life serves the command `c`.
const CommandHandler& HandlerOf(control::Command c);
// Every QEMU event the life reacts to.
std::span<const EventReaction> EventReactions();

}  // namespace vmkiln::vm
