// The control socket on the event loop: the requests of vmkiln --status, --backup, --reset and
// --stop. A status is answered at once; a reset or a backup waits its turn with the signals' cases
// and is answered with its outcome; a stop is the graceful shutdown a SIGTERM starts, answered once
// the guest's power-off has ended.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/socket.h"
#include "control/control.h"
#include "qmp/guest_agent.h"
#include "qmp/qmp.h"
#include "vm/console.h"
#include "vm/life.h"

namespace vmkiln::vm {

using namespace asio::experimental::awaitable_operators;
using base::loop::Task;
using nlohmann::json;
using Socket = asio::local::stream_protocol::socket;

namespace {

// One request line, without its line feed; a last line the client ended without one counts.
Task<base::Result<std::string>> readRequest(Socket& sock) {
  std::string buf;
  char chunk[512];
  for (;;) {
    if (const size_t nl = buf.find('\n'); nl != std::string::npos) {
      buf.resize(nl);
      if (!buf.empty() && buf.back() == '\r') buf.pop_back();
      co_return buf;
    }
    if (buf.size() >= control::kMaxRequest)
      co_return base::Fail(fmt::format("control: a request is at most {} bytes", control::kMaxRequest));
    std::error_code ec;
    const size_t want = std::min(sizeof chunk, control::kMaxRequest - buf.size());
    const size_t n = co_await sock.async_read_some(asio::buffer(chunk, want), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof && !buf.empty()) co_return buf;
    if (ec) co_return base::Fail("control: the connection ended before a request");
    buf.append(chunk, n);
  }
}

// Writes `text` to the client; false when it is gone or has not taken it within kReplyWait.
Task<bool> writeTo(Socket& sock, const std::string& text) {
  std::error_code ec;
  auto written = co_await (asio::async_write(sock, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec)) ||
                           base::loop::Sleep(control::kReplyWait));
  co_return written.index() == 0 && !ec;
}

// A backup's output on its way to the client: whole lines (or pieces of a long one), one reply
// each, as they come.
struct Outbox {
  explicit Outbox(const base::loop::Executor& ex) : wake(ex) {}
  void Add(std::string_view s) {
    lines.Add(s, ready);
    wake.Notify();
  }
  // The last line, when the output did not end with a line feed.
  void Flush() { lines.Flush(ready); }
  std::string ready;
  control::OutputLines lines;
  base::loop::Wakeup wake;
};

}  // namespace

base::Status Life::OpenControl() {
  const std::string& path = vm.host.Where().control;
  if (path.empty()) return {};
  auto fail = [&path](const base::Error& e) { return base::Fail(base::Error::Wrap("vm: control socket " + path, e)); };
  const auto addr = base::UnixSocketAddress(path);
  if (!addr) return fail(addr.error());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(base::Error::Sys("socket", path, errno));
  // Root's alone from the start (mode 0600); the run directory keeps other users out as well.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd.Get(), addr->Get(), addr->len);
  const int bindErr = errno;
  ::umask(old);
  if (bound != 0) return fail(base::Error::Sys("bind", path, bindErr));
  if (::listen(fd.Get(), SOMAXCONN) != 0) return fail(base::Error::Sys("listen", path, errno));
  std::error_code ec;
  control.assign(asio::local::stream_protocol(), fd.Get(), ec);
  if (ec) return fail(base::Error(ec.message()));
  (void)fd.Release();
  return {};
}

Task<> Life::ServeControl() {
  if (!control.is_open()) co_return;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::error_code ec;
    auto got = co_await (control.async_accept(asio::redirect_error(asio::use_awaitable, ec)) || done.Wait());
    if (got.index() == 1 || done.IsSet() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, say: the clients wait in the backlog meanwhile.
      Warn(base::Error::Sys("accept", vm.host.Where().control, ec.value()));
      co_await base::loop::Sleep(std::chrono::milliseconds(100));
      continue;
    }
    asio::co_spawn(ex, serveClient(std::move(std::get<0>(got))), asio::detached);
  }
}

namespace {

// Writes one reply line to the client while it reads; a client that has gone, or has not taken a
// reply within kReplyWait, gets nothing more. (The line is made before the co_await that sends it:
// g++ 12 mishandles temporaries made inside a co_await expression.)
Task<> reply(Client& client, std::string line) {
  if (client.reading) client.reading = co_await writeTo(client.sock, line);
}

}  // namespace

Task<> Life::serveClient(Socket sock) {
  Client client{std::move(sock)};
  const auto peer = base::PeerOf(client.sock.native_handle());
  if (peer) client.pid = peer->pid;
  if (!peer || peer->uid != 0) {
    const std::string text = control::FailedLine("control: refused: only root may use the control socket");
    co_await reply(client, text);
    co_return;
  }
  auto got = co_await (readRequest(client.sock) || base::loop::Sleep(control::kRequestWait) || done.Wait());
  if (got.index() == 2) co_return;
  if (got.index() == 1) {
    const std::string text = control::FailedLine(fmt::format("control: no request within {} s", control::kRequestWait.count()));
    co_await reply(client, text);
    co_return;
  }
  const auto& line = std::get<0>(got);
  if (!line) {
    const std::string text = control::FailedLine(line.error().Text());
    co_await reply(client, text);
    co_return;
  }
  const auto request = control::ParseRequest(*line);
  if (!request) {
    const std::string text = control::FailedLine(request.error().Text());
    co_await reply(client, text);
    co_return;
  }
  co_await (this->*HandlerOf(request->command).fromClient)(client, *request);
}

Task<> Life::answerStatus(Client& client, const control::Request&) {
  const json status = co_await statusNow();
  const std::string text = control::DoneLine(json{{"status", status}});
  co_await reply(client, text);
}

Task<> Life::answerStop(Client& client, const control::Request&) {
  Stop(StopReason::Request());
  co_await done.Wait();
  const std::string text = control::DoneLine(json{{"ended", howEnded}});
  co_await reply(client, text);
}

Task<> Life::answerCase(Client& client, const control::Request& request) {
  // Served while the guest runs, in turn with the other cases; refused before and after.
  if (Past(control::State::stopping) || done.IsSet()) {
    const std::string text = control::FailedLine("vm: the guest is stopping");
    co_await reply(client, text);
    co_return;
  }
  if (!Running()) {
    const std::string text = control::FailedLine("vm: the guest is starting: its monitor is not ready yet");
    co_await reply(client, text);
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Case>(ex, request.command, false, request.full);
  auto box = std::make_shared<Outbox>(ex);
  c->output = [box](std::string_view s) { box->Add(s); };
  (void)queue(c);
  // A client that has gone (or does not read) gets nothing more; the case is served all the same.
  for (;;) {
    if (c->done.IsSet()) box->Flush();
    if (!box->ready.empty()) {
      const std::string out = std::move(box->ready);
      box->ready.clear();
      co_await reply(client, out);
      continue;
    }
    if (c->done.IsSet()) break;
    co_await (c->done.Wait() || box->wake.Wait());
  }
  const std::string text = c->result ? control::DoneLine() : control::FailedLine(c->result.error().Text());
  co_await reply(client, text);
}

std::vector<std::string> AgentAddresses(const json& interfaces) {
  std::vector<std::string> out;
  if (!interfaces.is_array()) return out;
  for (const auto& i : interfaces) {
    if (!i.is_object() || i.value("name", "") == "lo" || !i.contains("ip-addresses") || !i["ip-addresses"].is_array()) continue;
    for (const auto& a : i["ip-addresses"])
      if (a.is_object() && a.contains("ip-address") && a["ip-address"].is_string())
        out.push_back(a["ip-address"].get<std::string>() +
                      (a.contains("prefix") && a["prefix"].is_number_integer() ? "/" + std::to_string(a["prefix"].get<int64_t>()) : ""));
  }
  return out;
}

namespace {

// What a console client types, for the guest while it holds the input, until it goes.
Task<> consoleInput(Client& client, Console& console, const std::shared_ptr<Console::Reader>& reader) {
  char chunk[4096];
  for (;;) {
    std::error_code ec;
    const size_t n = co_await client.sock.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) console.Type(reader, std::string_view(chunk, n));
    if (ec) co_return;
  }
}

// The console's output for one client, as it comes, until the console ends, the client falls too
// far behind, or it stops reading.
Task<> consoleOutput(Client& client, Console& console, const std::shared_ptr<Console::Reader>& reader) {
  while (client.reading && !reader->dropped) {
    if (!reader->pending.empty()) {
      const std::string out = std::move(reader->pending);
      reader->pending.clear();
      co_await reply(client, out);
      continue;
    }
    if (console.Ended()) co_return;
    co_await reader->wake.Wait();
  }
}

}  // namespace

Task<> Life::answerConsole(Client& client, const control::Request& request) {
  if (!console) {
    const std::string text = control::FailedLine("vm: the guest has no console (console: true in its definition gives it one)");
    co_await reply(client, text);
    co_return;
  }
  if (console->Ended() || done.IsSet()) {
    const std::string text = control::FailedLine("vm: the guest's console has ended");
    co_await reply(client, text);
    co_return;
  }
  const auto reader = console->Attach(client.pid);
  if (request.input && (request.take || !console->Holder())) console->TakeInput(reader);
  const Console::Reader* holder = console->Holder();
  json answer{{"input", holder == reader.get()}, {"log", console->LogPath()}};
  answer["holder"] = holder ? json(holder->pid) : json(nullptr);
  // The header, then the console's bytes as they are: its history, then what comes.
  const std::string text = control::DoneLine(json{{"console", answer}});
  co_await reply(client, text);
  co_await (consoleOutput(client, *console, reader) || consoleInput(client, *console, reader) || done.Wait());
  console->Detach(reader);
}

Task<json> Life::statusNow() {
  control::GuestStatus s;
  s.name = vm.name;
  s.state = State();
  s.launcher = ::getpid();
  if (qemu) s.qemu = qemu->Pid();
  if (qemu && !vm.Ended())
    s.uptime = std::chrono::duration_cast<std::chrono::seconds>(base::Clock::now() - qemuStarted).count();
  for (const auto& t : vm.host.TapNames())
    if (t) s.taps.push_back(*t);
  s.lastBackup = control::LoadLastBackup(vm.host.Where().rundir);
  const bool asking = qmp && Running();
  if (asking) {
    const auto st = co_await qmp->SendCommand("query-status", nullptr);
    if (st) {
      const json& r = *st;
      if (r.is_object() && r.contains("status") && r["status"].is_string()) s.qemuStatus = r["status"].get<std::string>();
    }
  }
  if (asking && State() == control::State::backingUp) {
    control::GuestStatus::Backup backup{vm.backupDrive, vm.backupDrives, {}, {}};
    const auto jobs = co_await qmp->SendCommand("query-block-jobs", nullptr);
    if (jobs) {
      const json& r = *jobs;
      // The drives are copied at once: their progress together.
      if (r.is_array())
        for (const auto& j : r)
          if (j.is_object() && j.value("type", "") == "backup") {
            backup.offset = backup.offset.value_or(0) + j.value("offset", int64_t{0});
            backup.len = backup.len.value_or(0) + j.value("len", int64_t{0});
          }
    }
    s.backup = backup;
  }
  if (asking && vm.def.guestAgent) {
    control::GuestStatus::Agent a;
    a.open = agentOpen;
    if (agent && agentOpen) {
      const auto timeout = definition::DurationSeconds(vm.def.guestAgentTimeout);
      const auto fs = co_await agent->Execute("guest-fsfreeze-status", nullptr, timeout);
      if (fs && fs->is_string()) a.filesystems = fs->get<std::string>();
      const auto interfaces = co_await agent->Execute("guest-network-get-interfaces", nullptr, timeout);
      if (interfaces) a.addresses = AgentAddresses(*interfaces);
    }
    s.agent = std::move(a);
  }
  if (console) s.consoleLog = console->LogPath();
  for (const auto& w : base::log::RecentWarnings()) s.warnings.push_back(w);
  co_return s.Json();
}

}  // namespace vmkiln::vm
