// Running the guest: QEMU's start, the QMP connection, the signals, the graceful shutdown, all on
// one event loop.

#include "vm/vm.h"

#include <signal.h>
#include <sys/signalfd.h>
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
#include <asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/notify.h"
#include "base/loop.h"
#include "base/process_loop.h"
#include "definition/names.h"
#include "ping/ping.h"
#include "qmp/drive_backup.h"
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

// Sets `ended` once QEMU has ended, with its status reaped; gives up when the life is done first.
Task<> watchQemu(Life& l) {
  co_await (base::AwaitEnd(*l.qemu) || l.done.Wait());
  if (l.done.IsSet() && !l.qemu->AwaitEnd(base::Clock::now())) co_return;
  l.qemuEnd = l.qemu->Wait();
  l.ended.Set();
  l.quitting.Set();
  l.wake.Notify();
}

}  // namespace

Life::Life(VirtualMachine& machine, const base::loop::Executor& ex, std::span<const HandledSignal> signalTable)
    : vm(machine),
      signals(ex),
      table(signalTable),
      stopping(ex),
      ended(ex),
      quitting(ex),
      done(ex),
      wake(ex),
      control(ex),
      over(ex) {}

void Life::Route(int sig) {
  const auto row = std::ranges::find(table, sig, &HandledSignal::number);
  if (row == table.end()) return;
  switch (row->action) {
    case SignalAction::stop:
      Stop(sig);
      break;
    case SignalAction::reset:
      // Held (room for one) until the guest runs; once a shutdown has begun it would turn the
      // power-off into a reboot: dropped.
      if (!stopping.IsSet()) resetWaiting = true;
      break;
    case SignalAction::backup:
      // Served while the guest runs (room for one besides the run under way); dropped before, and
      // once a shutdown has begun.
      if (running && !stopping.IsSet()) backupWaiting = true;
      break;
  }
  wake.Notify();
}

void Life::Stop(int sig) {
  if (stopSignal == 0) {
    stopSignal = sig;
    base::notify::Send("STOPPING=1");
  }
  stopping.Set();
  quitting.Set();
  wake.Notify();
}

void Life::Warn(const base::Error& err) { base::log::PrintWarning(err.Text()); }

VirtualMachine::VirtualMachine(std::string n, std::string f, Definition d, Host h)
    : name(std::move(n)), file(std::move(f)), def(std::move(d)), host(std::move(h)) {}

VirtualMachine::~VirtualMachine() = default;

bool VirtualMachine::Ended() const { return qemu && qemu->Reaped().has_value(); }

base::Result<std::vector<std::string>> VirtualMachine::qemuArgs() const {
  return QemuArgs(def, MakeHostFacts(name, file, host.Where().qmpsocket, host.SeedImage(), host.TapNames()));
}

Ending VirtualMachine::Run(std::span<const HandledSignal> signals) {
  if (ran) return {0, base::Fail("vm: runs only once")};
  ran = true;
  if (closed) return {0, base::Fail("vm: shutting down")};

  std::vector<int> numbers;
  for (const auto& s : signals) numbers.push_back(s.number);
  auto fd = base::signals::Open(base::signals::SetOf(numbers));
  if (!fd) return {0, base::Fail(fd.error())};

  asio::io_context ctx;
  Ending ending;
  {
    Life life(*this, ctx.get_executor(), signals);
    life.signals.assign(fd->Release());
    if (auto st = life.OpenControl(); !st) return {0, st};
    asio::co_spawn(ctx, life.Live(), [&](std::exception_ptr e, Ending r) {
      if (!e) {
        ending = std::move(r);
        return;
      }
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ending = {life.stopSignal, base::Fail(std::string("vm: ") + ex.what())};
      }
    });
    ctx.run();
  }
  return ending;
}

Task<Ending> Life::Live() {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, readSignals(*this), asio::detached);
  asio::co_spawn(ex, ServeControl(), asio::detached);
  Ending ending = co_await serve();
  // Requests still waiting are answered; a stop learns how the guest ended.
  for (auto& c : controlCases) {
    c->result = base::Fail("vm: the guest has ended");
    c->done.Set();
  }
  controlCases.clear();
  if (howEnded.empty()) howEnded = "stopped before QEMU started";
  over.Set();
  // Whatever is still waiting ends with the life: the signal reader, QEMU's watcher, the monitor,
  // the control socket (closed: a client now finds it refusing, the launcher stopping).
  done.Set();
  std::error_code ec;
  signals.cancel(ec);
  control.close(ec);
  if (qmp) qmp->Close();
  ending.stopSignal = stopSignal;
  co_return ending;
}

base::Status Life::startQemu() {
  auto args = vm.qemuArgs();
  if (!args) return base::Fail(args.error());
  base::ProcessSpec launch;
  launch.program = definition::QemuProgram(vm.def.systemTarget);
  launch.args = std::move(*args);
  launch.ownProcessGroup = true;
  launch.stdinNull = true;
  if (auto st = vm.host.RecordQemuStart(); !st) return base::Fail(st.error());
  base::notify::Status("starting QEMU");
  auto started = base::Process::Start(launch);
  if (!started) return base::Fail(started.error());
  qemu = *started;
  vm.qemu = qemu;
  qemuStarted = base::Clock::now();
  if (auto st = vm.host.RecordQemu(qemu->Pid()); !st) base::log::PrintError(st.error().Text());
  return {};
}

Task<> Life::killQemu() {
  (void)qemu->Kill(SIGKILL);
  vm.qemuKilled = true;
  co_await (ended.Wait() || base::loop::Sleep(killedWait(definition::DurationSeconds(vm.def.shutdownTimeout))));
  if (!ended.IsSet()) base::log::PrintError(fmt::format("vm: qemu (pid {}) did not end after SIGKILL", qemu->Pid()));
}

base::Status Life::qemuStatus() const {
  if (!qemuEnd) return base::Fail(qemuEnd.error());
  return qemuEnd->AsStatus();
}

Task<Ending> Life::serve() {
  auto ex = co_await asio::this_coro::executor;
  if (stopping.IsSet()) co_return Ending{};
  if (auto st = startQemu(); !st) co_return Ending{0, st};
  asio::co_spawn(ex, watchQemu(*this), asio::detached);

  auto jobs = qmp::BlockJobs::Create();
  auto conn = co_await (qmp::QMP::Connect(vm.host.Where().qmpsocket, {qemu->Pid(), qemu->EndFd()},
                                          definition::DurationSeconds(vm.def.qmpTimeout),
                                          [](const base::Error& e) { Warn(e); }, jobs->Listeners()) ||
                        stopping.Wait());
  if (conn.index() == 1) {
    // Stopped while QEMU started: there is no guest to power off yet.
    co_await killQemu();
    howEnded = control::ended::kKilled;
    co_return Ending{};
  }
  auto& connected = std::get<0>(conn);
  if (!connected) {
    // A QEMU that refused its arguments (a missing image, an unknown machine) has ended, or is
    // about to: its end, not the connection's, is what to report; its own message is above.
    co_await (ended.Wait() || base::loop::Sleep(kEndAfterHangup));
    if (ended.IsSet()) {
      if (auto st = qemuStatus(); !st) co_return Ending{0, st};
      co_return Ending{0, base::Fail(connected.error())};  // it ended with status 0 before QMP was ready
    }
    co_await killQemu();
    co_return Ending{0, base::Fail(connected.error())};
  }
  qmp = *connected;
  blockJobs = jobs;
  running = true;
  base::notify::Send("READY=1");
  base::notify::Status("running");

  // One case at a time: a stop ends the serving, a reset or a backup run is served to its end.
  while (!ended.IsSet() && !stopping.IsSet()) {
    if (resetWaiting) {
      resetWaiting = false;
      const base::Status reset = co_await qmp->Reset();
      if (!reset) base::log::PrintError(reset.error().Text());
      continue;
    }
    if (backupWaiting) {
      backupWaiting = false;
      (void)co_await backupCase();
      continue;
    }
    if (!controlCases.empty()) {
      const auto c = controlCases.front();
      controlCases.pop_front();
      if (c->command == control::Command::backup) {
        c->result = co_await backupCase(&c->output);
      } else {
        c->result = co_await qmp->Reset();
        if (!c->result) base::log::PrintError(c->result.error().Text());
      }
      c->done.Set();
      continue;
    }
    co_await wake.Wait();
  }
  if (!ended.IsSet()) {
    // The power-off's own failure has been reported; the launcher ends by the signal all the same.
    (void)co_await powerOff();
    co_return Ending{};
  }
  const base::Status end = qemuStatus();
  howEnded = end ? std::string(control::ended::kPoweredOff) : "QEMU ended: " + end.error().Text();
  co_return Ending{0, end};
}

Task<base::Status> Life::powerOff() {
  const auto timeout = definition::DurationSeconds(vm.def.shutdownTimeout);
  const auto deadline = base::DeadlineAfter(timeout);
  base::notify::Status("powering down");
  base::notify::ExtendTimeout(std::chrono::duration_cast<std::chrono::microseconds>(
      timeout + definition::DurationSeconds(vm.def.qmpTimeout) + killedWait(timeout) + kNotifyMargin));
  howEnded = control::ended::kPoweredOff;
  for (;;) {
    const base::Status r = co_await qmp->Powerdown();
    if (!r) {
      // A QEMU whose guest has just powered off ends its connection too: no failure.
      if (!ended.IsSet()) co_await (ended.Wait() || base::loop::Sleep(kEndAfterHangup));
      if (ended.IsSet()) co_return base::Status{};
      co_await killQemu();
      howEnded = control::ended::kKilled;
      base::log::PrintWarning("vm: powerdown: " + r.error().Text() + "; QEMU was killed");
      co_return r;
    }
    co_await (ended.Wait() || base::loop::SleepUntil(std::min(deadline, base::DeadlineAfter(VirtualMachine::kPowerdownRepeat))));
    if (ended.IsSet()) co_return base::Status{};
    if (base::Clock::now() < deadline) continue;
    co_await killQemu();
    howEnded = control::ended::kKilledAtTimeout;
    // With a shutdown timeout of 0 the kill is what the definition asks for.
    if (vm.def.shutdownTimeout > 0)
      base::log::PrintWarning(
          fmt::format("vm: the guest did not power off within {} s; QEMU was killed", vm.def.shutdownTimeout));
    co_return base::Fail("vm: shutdown timeout");
  }
}

Task<base::Status> Life::backupCase(const ping::Writer* output) {
  backingUp = true;
  auto job = [this, output](const ping::Writer& pingOut) { return backupTo(pingOut, output); };
  const base::Status result = co_await ping::Call(vm.def.healthchecksPingUrl, [](const base::Error& e) { Warn(e); }, job);
  backingUp = false;
  backupDrive = backupDrives = 0;
  if (!result) base::log::PrintWarning(result.error().Text());
  const control::LastBackup last{static_cast<int64_t>(::time(nullptr)), result.has_value(),
                                 result ? std::string() : result.error().Text()};
  if (auto st = control::SaveLastBackup(vm.host.Where().rundir, last); !st) base::log::PrintError(st.error().Text());
  if (!stopping.IsSet()) base::notify::Status("running");
  co_return result;
}

Task<base::Status> Life::backupTo(const ping::Writer& pingOut, const ping::Writer* output) {
  if (!output) {
    const base::Status r = co_await backup(pingOut);
    co_return r;
  }
  // Lives in this frame for the whole run.
  const ping::Writer both = [&pingOut, output](std::string_view s) {
    pingOut(s);
    (*output)(s);
  };
  const base::Status r = co_await backup(both);
  co_return r;
}

base::Status VirtualMachine::Close() {
  if (!closed) {
    closed = true;
    // QEMU may still have to be killed, and the tap devices may take up to the shutdown timeout to
    // be free.
    const auto timeout = definition::DurationSeconds(def.shutdownTimeout);
    base::notify::Status("releasing");
    base::notify::ExtendTimeout(
        std::chrono::duration_cast<std::chrono::microseconds>(killedWait(timeout) + timeout + kNotifyMargin));
    // A life cut short (a fatal error while the guest ran) leaves QEMU to end here.
    if (qemu && !qemu->Reaped() && !qemuKilled) {
      (void)qemu->Kill(SIGKILL);
      if (!qemu->AwaitEnd(base::DeadlineAfter(killedWait(definition::DurationSeconds(def.shutdownTimeout)))))
        base::log::PrintError(fmt::format("vm: qemu (pid {}) did not end after SIGKILL", qemu->Pid()));
    }
  }
  host.Release();
  return {};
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
