// Running the guest: QEMU's start, the QMP connection, the signals, the graceful shutdown, all on
// one event loop.

#include "vm/vm.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/notify.h"
#include "base/loop.h"
#include "base/process_loop.h"
#include "base/socket.h"
#include "definition/names.h"
#include "ping/ping.h"
#include "qmp/drive_backup.h"
#include "qmp/guest_agent.h"
#include "qmp/qmp.h"
#include "vm/life.h"
#include "vm/qemu_args.h"

namespace vmkiln::vm {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using base::loop::Task;

namespace {

// A killed QEMU ends within moments; one stuck in an uninterruptible sleep (a hung network image)
// may never end. The wait for it is bounded by the shutdown timeout, but never shorter than this.
constexpr std::chrono::nanoseconds kKilledQemuWait = 10s;

// A QEMU whose monitor connection ended is given this long to end itself before it counts as one
// that still runs: it closes its descriptors while it exits, a moment before it has ended.
constexpr std::chrono::nanoseconds kEndAfterHangup = 500ms;

// What the service manager is given beyond the launcher's own time limits for a step of the stop.
constexpr std::chrono::nanoseconds kNotifyMargin = 5s;

std::chrono::nanoseconds killedWait(std::chrono::nanoseconds limit) { return std::max(limit, kKilledQemuWait); }

// Reads the signals of the life's descriptor until the life ends, routing each by its action.
Task<> readSignals(Life& l) {
  for (;;) {
    std::error_code ec;
    co_await l.signals.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || l.done.IsSet()) co_return;
    for (;;) {
      signalfd_siginfo si{};
      const ssize_t n = ::read(l.signals.native_handle(), &si, sizeof si);
      if (n == static_cast<ssize_t>(sizeof si)) {
        l.Route(static_cast<int>(si.ssi_signo));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      base::log::PrintError(n < 0 ? "signals: read signalfd: " + base::ErrnoText(errno) : "signals: short read from signalfd");
      co_return;
    }
  }
}

// Enters `ended` once QEMU (its whole process group) has ended, with its status reaped; gives up when the life is done first.
Task<> watchQemu(Life& l) {
  co_await (base::AwaitEnd(*l.qemu) || l.done.Wait());
  if (l.done.IsSet() && !l.qemu->AwaitEnd(base::Clock::now())) co_return;
  // A QEMU that a wrapper runs without exec ends after the wrapper: only once the whole group has
  // ended are QEMU's monitor and tap devices free.
  if (!l.done.IsSet()) co_await (base::AwaitGroupEnd(*l.qemu) || l.done.Wait());
  l.qemuEnd = l.qemu->Wait();
  l.Enter(control::State::ended);
  l.wake.Notify();
}

}  // namespace

Life::Life(VirtualMachine& machine, const base::loop::Executor& ex, std::span<const HandledSignal> signalTable)
    : vm(machine),
      signals(ex),
      table(signalTable),
      changed(ex),
      quitting(ex),
      done(ex),
      wake(ex),
      control(ex) {}

void Life::Route(int sig) {
  const auto row = std::ranges::find(table, sig, &HandledSignal::number);
  if (row == table.end()) return;
  const CommandHandler& handler = HandlerOf(row->command);
  if (handler.fromSignal) (this->*handler.fromSignal)(sig, row->command);
  wake.Notify();
}

void Life::Stop(StopReason why) {
  if (!stopAsked) stopAsked = std::move(why);
  Enter(control::State::stopping);
  wake.Notify();
}

bool Life::Past(control::State s) const { return control::Row(State()).stage >= control::Row(s).stage; }

bool Life::Enter(control::State next, std::chrono::microseconds extend) {
  const bool entered = vm.enter(next, extend);
  if (Past(control::State::stopping)) quitting.Set();
  changed.Notify();
  return entered;
}

void Life::Warn(const base::Error& err) { base::log::PrintWarning(err.Text()); }

namespace {

// Tells the service manager that the life is in `s`: its row's first message when `first`, its
// STATUS=, then `extend`.
void tell(control::State s, bool first, size_t drive, size_t drives, std::chrono::microseconds extend) {
  const control::StateRow& row = control::Row(s);
  if (first && !row.first.empty()) base::notify::Send(row.first);
  if (const std::string status = control::StatusText(s, drive, drives); !status.empty()) base::notify::Status(status);
  if (extend.count() > 0) base::notify::ExtendTimeout(extend);
}

}  // namespace

VirtualMachine::VirtualMachine(std::string n, std::string f, Definition d, Host h)
    : name(std::move(n)), file(std::move(f)), def(std::move(d)), host(std::move(h)) {
  entered.set(static_cast<size_t>(state));
}

bool VirtualMachine::enter(control::State next, std::chrono::microseconds extend) {
  if (control::Row(next).stage < control::Row(state).stage) return false;
  state = next;
  const size_t bit = static_cast<size_t>(next);
  tell(next, !entered.test(bit), backupDrive, backupDrives, extend);
  entered.set(bit);
  return true;
}

VirtualMachine::~VirtualMachine() = default;

bool VirtualMachine::Ended() const { return qemu && qemu->Reaped().has_value(); }

base::Result<std::vector<std::string>> VirtualMachine::qemuArgs() const {
  return QemuArgs(def, MakeHostFacts(name, file, host.Where().qmpsocket, host.Where().agentsocket,
                                     definition::ConsolePipePath(host.Where().rundir), host.SeedImage(), host.TapNames()));
}

StopReason VirtualMachine::Run(std::span<const HandledSignal> signals) {
  if (state == control::State::releasing) return StopReason::Failure(base::Error("vm: shutting down"));
  if (state != control::State::preparing) return StopReason::Failure(base::Error("vm: runs only once"));

  std::vector<int> numbers;
  for (const auto& s : signals) numbers.push_back(s.number);
  auto fd = base::signals::Open(base::signals::SetOf(numbers));
  if (!fd) {
    enter(control::State::ended);
    return StopReason::Failure(fd.error());
  }

  asio::io_context ctx;
  StopReason reason;
  {
    Life life(*this, ctx.get_executor(), signals);
    life.signals.assign(fd->Release());
    if (auto st = life.OpenControl(); !st) {
      enter(control::State::ended);
      return StopReason::Failure(st.error());
    }
    asio::co_spawn(ctx, life.Live(), [&](std::exception_ptr e, StopReason r) {
      if (!e) {
        reason = std::move(r);
        return;
      }
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        reason = life.stopAsked ? *life.stopAsked : StopReason::Failure(base::Error(std::string("vm: ") + ex.what()));
      }
    });
    ctx.run();
  }
  return reason;
}

Task<StopReason> Life::Live() {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, readSignals(*this), asio::detached);
  asio::co_spawn(ex, ServeControl(), asio::detached);
  const StopReason served = co_await serve();
  // Cases still waiting are answered; a stop learns how the guest ended.
  for (auto& c : cases) {
    c->result = base::Fail("vm: the guest has ended");
    c->done.Set();
  }
  cases.clear();
  if (howEnded.empty()) howEnded = "stopped before QEMU started";
  // A QEMU that never started, or has ended: the life is over. One that was killed and did not end
  // stays where the stop left it.
  if (!qemu) Enter(control::State::ended);
  // Whatever is still waiting ends with the life: the signal reader, QEMU's watcher, the monitor,
  // the control socket (closed: a client now finds it refusing, the launcher stopping).
  done.Set();
  std::error_code ec;
  signals.cancel(ec);
  control.close(ec);
  if (qmp) qmp->Close();
  if (agent) agent->Close();
  // A stop asked for is why the life ended, whatever happened after it.
  co_return stopAsked ? *stopAsked : served;
}

Task<> Life::openAgent() {
  if (!vm.def.guestAgent) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto connected = qmp::GuestAgent::Connect(ex, vm.host.Where().agentsocket);
  if (!connected) {
    Warn(base::Error::Wrap("vm: guest agent", connected.error()));
    co_return;
  }
  agent = *connected;
  // Whether an agent has the port open already; VSERPORT_CHANGE tells of every change from now on.
  const auto chardevs = co_await qmp->SendCommand("query-chardev", nullptr);
  if (chardevs && chardevs->is_array())
    for (const auto& c : *chardevs)
      if (c.is_object() && c.value("label", "") == definition::kGuestAgentId)
        agentOpen = c.value("frontend-open", false);
}

namespace {

// QEMU hands the console's output over a byte at a time: read as it comes, a guest that writes fast
// would cost the launcher a wakeup, a log write and a copy per byte. After a read that emptied the
// FIFO the next one waits this long, so that the bytes come in batches; the FIFO holds far more than
// a guest writes meanwhile (64 KiB, at most half a MiB a second from QEMU), so the guest never
// waits for it.
constexpr auto kConsoleBatch = 10ms;

// Copies what the guest writes on its console to the console, for as long as the FIFO can be read.
// The FIFO is watched through an epoll of its own, armed for one event at a time: each of QEMU's
// one-byte writes would otherwise wake the loop while it waits out kConsoleBatch.
Task<> readConsole(int out, Console& console) {
  base::Fd watch(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event want{};
  want.events = EPOLLIN | EPOLLONESHOT;
  if (!watch || ::epoll_ctl(watch.Get(), EPOLL_CTL_ADD, out, &want) != 0) {
    Life::Warn(base::SysError("epoll", "console"));
    co_return;
  }
  asio::posix::stream_descriptor ready(co_await asio::this_coro::executor, watch.Release());
  char chunk[65536];
  for (;;) {
    std::error_code ec;
    co_await ready.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    epoll_event got{};
    (void)::epoll_wait(ready.native_handle(), &got, 1, 0);
    for (ssize_t n; (n = ::read(out, chunk, sizeof chunk)) > 0;) console.Output(std::string_view(chunk, static_cast<size_t>(n)));
    co_await base::loop::Sleep(kConsoleBatch);
    if (::epoll_ctl(ready.native_handle(), EPOLL_CTL_MOD, out, &want) != 0) co_return;
  }
}

// Writes what the input's holder types to the guest.
Task<> typeIntoConsole(asio::posix::stream_descriptor& in, Console& console) {
  for (;;) {
    const std::string bytes = console.TakeTyped();
    if (bytes.empty()) {
      co_await console.typed.Wait();
      continue;
    }
    std::error_code ec;
    co_await asio::async_write(in, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

base::Status Life::openConsoleChannel() {
  for (const std::string* fifo : {&vm.host.Where().consolein, &vm.host.Where().consoleout}) {
    if (::mkfifo(fifo->c_str(), 0600) != 0) return base::Fail(base::SysError("mkfifo", *fifo));
    // Both ends in one descriptor: QEMU's open does not wait for a reader or a writer, and the
    // launcher's reads never see the end of the FIFO while QEMU has not opened it yet.
    base::Fd fd(::open(fifo->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return base::Fail(base::SysError("open", *fifo));
    (fifo == &vm.host.Where().consolein ? consoleIn : consoleOut) = std::move(fd);
  }
  return {};
}

Task<> Life::serveConsole() {
  auto ex = co_await asio::this_coro::executor;
  // The FIFO QEMU writes is not the loop's to watch (readConsole watches it).
  const base::Fd out = std::move(consoleOut);
  asio::posix::stream_descriptor in(ex, consoleIn.Release());
  co_await (readConsole(out.Get(), *console) || typeIntoConsole(in, *console) || endOfQemu() || done.Wait());
  // What QEMU wrote before its end.
  char chunk[65536];
  for (ssize_t n; (n = ::read(out.Get(), chunk, sizeof chunk)) > 0;) console->Output(std::string_view(chunk, static_cast<size_t>(n)));
  console->End();
  for (const std::string* fifo : {&vm.host.Where().consolein, &vm.host.Where().consoleout}) (void)base::RemoveFile(*fifo);
}

Task<> Life::stopRequest() {
  while (!stopAsked) co_await changed.Wait();
}

base::Status Life::startQemu() {
  base::ProcessSpec launch;
  launch.args = TRY(vm.qemuArgs());
  launch.program = definition::QemuProgram(vm.def.systemTarget);
  launch.ownProcessGroup = true;
  launch.stdinNull = true;
  TRY(vm.host.RecordQemuStart());
  if (console) TRY(openConsoleChannel());
  Enter(control::State::starting);
  qemu = TRY(base::Process::Start(launch));
  vm.qemu = qemu;
  qemuStarted = base::Clock::now();
  // A QEMU the record does not name would be invisible to --status and the next start once this
  // launcher were gone: the start ends instead.
  return vm.host.RecordQemu(qemu->Pid());
}

Task<> Life::killQemu() {
  // The whole group: a wrapper that runs QEMU without exec must not leave it behind.
  (void)qemu->KillGroup(SIGKILL);
  const auto limit = killedWait(definition::DurationSeconds(vm.def.shutdownTimeout));
  co_await (endOfQemu() || base::loop::Sleep(limit));
  if (!vm.Ended()) base::log::PrintError(fmt::format("vm: qemu (pid {}) did not end after SIGKILL", qemu->Pid()));
}

Task<> Life::endOfQemu() {
  while (!vm.Ended()) co_await changed.Wait();
}

base::Status Life::qemuStatus() const {
  if (!qemuEnd) return base::Fail(qemuEnd.error());
  return qemuEnd->AsStatus();
}

Task<StopReason> Life::serve() {
  auto ex = co_await asio::this_coro::executor;
  if (stopAsked) co_return *stopAsked;
  if (vm.def.console) {
    console = std::make_unique<Console>(ex, definition::ConsoleLogPath(vm.name), definition::PreviousConsoleLogPath(vm.name),
                                        vm.def.consoleLogSize);
    // Without its log the console still serves its clients.
    if (auto opened = console->Open(); !opened) Warn(base::Error::Wrap("vm: console", opened.error()));
  }
  const base::Status started = startQemu();
  if (qemu) asio::co_spawn(ex, watchQemu(*this), asio::detached);
  if (qemu && console) asio::co_spawn(ex, serveConsole(), asio::detached);
  if (!started) {
    if (qemu && !vm.Ended()) (void)co_await endQemuAs(false);
    co_return StopReason::Failure(started.error());
  }

  // Every event the life reacts to has its listener from the first line QEMU writes.
  blockJobs = qmp::BlockJobs::Create();
  std::vector<qmp::Listener> listeners;
  for (const EventReaction& row : EventReactions())
    for (const std::string_view event : row.events)
      listeners.push_back({std::string(event), [this, &row](qmp::QMP&, const qmp::EventData& ev) { return row.react(*this, row, ev); }});
  auto conn = co_await (qmp::QMP::Connect(vm.host.Where().qmpsocket, {qemu->Pid(), qemu->EndFd()},
                                          definition::DurationSeconds(vm.def.qmpTimeout),
                                          [](const base::Error& e) { Warn(e); }, std::move(listeners)) ||
                        stopRequest());
  if (conn.index() == 1) {
    // Stopped while QEMU started: there is no guest to power off yet.
    if (!vm.Ended()) (void)co_await endQemuAs(false);
    co_return *stopAsked;
  }
  auto& connected = std::get<0>(conn);
  if (!connected) {
    // A QEMU that refused its arguments (a missing image, an unknown machine) has ended, or is
    // about to: its end, not the connection's, is what to report; its own message is above.
    co_await (endOfQemu() || base::loop::Sleep(kEndAfterHangup));
    if (vm.Ended()) {
      if (auto st = qemuStatus(); !st) co_return StopReason::QemuEnded(st);
      // It ended with status 0 before its monitor was ready.
      co_return StopReason::Failure(connected.error());
    }
    (void)co_await endQemu();
    co_return StopReason::Failure(connected.error());
  }
  qmp = *connected;
  co_await openAgent();
  Enter(control::State::running);

  // One case at a time, in the order they came; a stop or QEMU's end ends the serving.
  while (!Past(control::State::stopping)) {
    if (cases.empty()) {
      co_await wake.Wait();
      continue;
    }
    const auto c = cases.front();
    cases.pop_front();
    const CommandHandler& handler = HandlerOf(c->command);
    c->result = co_await (this->*handler.serve)(*c);
    c->done.Set();
  }
  if (!vm.Ended()) {
    // The power-off's own failure has been reported; the launcher ends by the stop all the same.
    (void)co_await powerOff();
    co_return *stopAsked;
  }
  const base::Status end = qemuStatus();
  howEnded = end ? std::string(control::ended::kPoweredOff) : "QEMU ended: " + end.error().Text();
  co_return StopReason::QemuEnded(end);
}

namespace {

// How a warning line tells what became of QEMU.
std::string_view endingWords(Life::Ending how) {
  switch (how) {
    case Life::Ending::quit:
      return "was asked to quit";
    case Life::Ending::terminated:
      return "was terminated";
    case Life::Ending::killed:
      return "was killed";
  }
  return "";
}

}  // namespace

Task<Life::Ending> Life::endQemu() {
  if (qmp && !qmp->Ended().IsSet() && !vm.Ended()) {
    const auto deadline = base::DeadlineAfter(definition::DurationSeconds(vm.def.qmpTimeout));
    bool written = false;
    auto quit = qmp->SendCommand("quit", nullptr, &written);
    (void)co_await (std::move(quit) || endOfQemu());
    // QEMU answers, closes its images and ends; the answer may be lost with the connection.
    if (written && !vm.Ended()) co_await (endOfQemu() || base::loop::SleepUntil(deadline));
    if (vm.Ended()) co_return Ending::quit;
  }
  (void)qemu->KillGroup(SIGTERM);
  co_await (endOfQemu() || base::loop::Sleep(VirtualMachine::kTermWait));
  if (vm.Ended()) co_return Ending::terminated;
  co_await killQemu();
  co_return Ending::killed;
}

Task<Life::Ending> Life::endQemuAs(bool atTimeout) {
  const Ending how = co_await endQemu();
  switch (how) {
    case Ending::quit:
      howEnded = atTimeout ? control::ended::kQuitAtTimeout : control::ended::kQuit;
      break;
    case Ending::terminated:
      howEnded = atTimeout ? control::ended::kTerminatedAtTimeout : control::ended::kTerminated;
      break;
    case Ending::killed:
      howEnded = atTimeout ? control::ended::kKilledAtTimeout : control::ended::kKilled;
      break;
  }
  co_return how;
}

Task<base::Status> Life::powerOff() {
  const auto timeout = definition::DurationSeconds(vm.def.shutdownTimeout);
  const auto qmpTimeout = definition::DurationSeconds(vm.def.qmpTimeout);
  const auto deadline = base::DeadlineAfter(timeout);
  // The power-off, the request's answer, then at worst the quit, SIGTERM and SIGKILL.
  Enter(control::State::poweringDown,
        std::chrono::duration_cast<std::chrono::microseconds>(timeout + qmpTimeout + qmpTimeout + VirtualMachine::kTermWait +
                                                              killedWait(timeout) + kNotifyMargin));
  howEnded = control::ended::kPoweredOff;
  for (;;) {
    bool written = false;
    const base::Status r = co_await qmp->Powerdown(&written);
    if (!r && !written) {
      // The request never reached QEMU. A QEMU whose guest has just powered off ends its connection
      // too: no failure.
      if (!vm.Ended()) co_await (endOfQemu() || base::loop::Sleep(kEndAfterHangup));
      if (vm.Ended()) co_return base::Status{};
      const Ending how = co_await endQemuAs(false);
      base::log::PrintWarning(fmt::format("vm: powerdown: {}; QEMU {}", r.error().Text(), endingWords(how)));
      co_return r;
    }
    if (r) {
      co_await (endOfQemu() || base::loop::SleepUntil(std::min(deadline, base::DeadlineAfter(VirtualMachine::kPowerdownRepeat))));
    } else {
      // QEMU has the request, but its answer was lost: the connection ended, a line over the limit
      // ended the reading, or none came in time. The guest may well be powering off; a request
      // repeated now could not be answered either, so its own power-off gets the whole timeout.
      co_await (endOfQemu() || base::loop::SleepUntil(deadline));
    }
    if (vm.Ended()) co_return base::Status{};
    if (r && base::Clock::now() < deadline) continue;
    const Ending how = co_await endQemuAs(true);
    // With a shutdown timeout of 0 the end at once is what the definition asks for: only a kill,
    // which leaves QEMU's images as they were, is worth a line then.
    if (vm.def.shutdownTimeout > 0 || how == Ending::killed)
      base::log::PrintWarning(
          fmt::format("vm: the guest did not power off within {} s; QEMU {}", vm.def.shutdownTimeout, endingWords(how)));
    co_return base::Fail("vm: shutdown timeout");
  }
}

Task<base::Status> Life::pingedBackup(const ping::Writer* output, bool forced) {
  Enter(control::State::backingUp);
  const std::string& rundir = vm.host.Where().rundir;
  backupRecord = control::LoadLastBackup(rundir).value_or(control::LastBackup{});
  retiredBitmaps.clear();
  copiedFull = copiedIncrement = backupQuiesced = false;
  auto job = [this, output, forced](const ping::Writer& pingOut) { return backupTo(pingOut, output, forced); };
  const base::Status result = co_await ping::Call(vm.def.healthchecksPingUrl, [](const base::Error& e) { Warn(e); }, job);
  vm.backupDrive = vm.backupDrives = 0;
  if (!result) base::log::PrintWarning(result.error().Text());
  backupRecord.time = static_cast<int64_t>(::time(nullptr));
  backupRecord.ok = result.has_value();
  backupRecord.error = result ? std::string() : result.error().Text();
  backupRecord.kind = control::RunKind(copiedFull, copiedIncrement);
  backupRecord.quiesced = backupQuiesced;
  if (auto st = control::SaveLastBackup(rundir, backupRecord); !st) {
    base::log::PrintError(st.error().Text());
  } else {
    // Only now that the record names the new bitmaps may the ones they replace go: until then the
    // old ones are what the next run copies from.
    for (const auto& [node, name] : retiredBitmaps)
      co_await dropBitmap(node, name, "drive node " + node);
  }
  retiredBitmaps.clear();
  Enter(control::State::running);
  co_return result;
}

Task<base::Status> Life::backupTo(const ping::Writer& pingOut, const ping::Writer* output, bool forced) {
  if (!output) {
    const base::Status r = co_await backup(pingOut, forced);
    co_return r;
  }
  // Lives in this frame for the whole run.
  const ping::Writer both = [&pingOut, output](std::string_view s) {
    pingOut(s);
    (*output)(s);
  };
  const base::Status r = co_await backup(both, forced);
  co_return r;
}

base::Status VirtualMachine::Close() {
  if (state != control::State::releasing) {
    // QEMU may still have to be killed, and the tap devices may take up to the shutdown timeout to
    // be free.
    const auto timeout = definition::DurationSeconds(def.shutdownTimeout);
    enter(control::State::releasing,
          std::chrono::duration_cast<std::chrono::microseconds>(killedWait(timeout) + timeout + kNotifyMargin));
    // A life cut short (a fatal error while the guest ran) leaves QEMU to end here: SIGTERM
    // first, so that it closes its images.
    if (qemu && !qemu->Reaped() && !qemu->Killed()) {
      (void)qemu->KillGroup(SIGTERM);
      if (!qemu->AwaitEnd(base::DeadlineAfter(kTermWait))) {
        (void)qemu->KillGroup(SIGKILL);
        if (!qemu->AwaitEnd(base::DeadlineAfter(killedWait(timeout))))
          base::log::PrintError(fmt::format("vm: qemu (pid {}) did not end after SIGKILL", qemu->Pid()));
      }
    }
  }
  host.Release();
  return {};
}

base::Result<std::unique_ptr<VirtualMachine>> New(const std::string& file, base::Cancellation* stop) {
  // The life is preparing from here on.
  tell(control::State::preparing, true, 0, 0, {});
  auto def = TRY(definition::LoadDefinition(file));
  const std::string name = definition::DefinitionName(file);
  auto host = TRY(Host::Prepare(name, file, def, stop));
  return std::make_unique<VirtualMachine>(name, file, std::move(def), std::move(host));
}

}  // namespace vmkiln::vm
