#include "qmp/qmp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/deadline.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "base/socket.h"

namespace vmkiln::qmp {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::loop::Task;
using json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// A line, with its line end, holds at most this many bytes.
constexpr size_t kMaxLine = 65536;
// Arrays and objects nest at most this deep in a line, QEMU's own limit for what it reads. A
// decoded value is copied (for listeners) one stack frame per level; a line of 64 KiB could
// otherwise nest 32,000 levels deep.
constexpr int kMaxNesting = 1024;
constexpr auto kConnectRetry = std::chrono::milliseconds(50);

// Whether arrays and objects nest deeper than `limit` in `text`, brackets in strings not counted.
bool nestsDeeper(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string dump(const json& v) { return base::DumpJsonReplacing(v); }

// The command line: compact JSON, members "execute", "arguments" (left out when empty) and "id",
// object keys in ascending byte order (json's std::map), and <, > and & written as \u escapes.
// QEMU needs no such escaping: its JSON parser turns the escapes back into the same characters,
// so it reads the same strings either way. They are written only so that the bytes sent stay what
// they have always been. Those three characters can only occur inside strings, so escaping them in
// the whole text is the same as escaping them in every string.
std::string encodeCommand(const std::string& command, const json& arguments, uint64_t id) {
  std::string raw = "{\"execute\":" + dump(json(command));
  if (!arguments.is_null() && !arguments.empty()) raw += ",\"arguments\":" + dump(arguments);
  raw += ",\"id\":" + std::to_string(id) + "}";
  std::string line;
  line.reserve(raw.size() + 1);
  for (char c : raw) {
    switch (c) {
      case '<': line += "\\u003c"; break;
      case '>': line += "\\u003e"; break;
      case '&': line += "\\u0026"; break;
      default: line += c;
    }
  }
  line += '\n';
  return line;
}

// Decoding of the members a pass uses. A member that is missing or null keeps its default; a
// member of another JSON type is a decoding error.
Error typeError(std::string_view member, const json& v, std::string_view want) {
  return Error(fmt::format("json: cannot decode {} into member \"{}\" of type {}", v.type_name(), member, want));
}

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<Error> getObject(const json& obj, const char* key, const json*& out) {
  out = member(obj, key);
  if (out && !out->is_object()) return typeError(key, *out, "object");
  return std::nullopt;
}

std::optional<Error> getString(const json& obj, const char* key, std::string& out) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return typeError(key, *v, "string");
  out = v->get<std::string>();
  return std::nullopt;
}

std::optional<Error> getInt(const json& obj, const char* key, int64_t& out) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())))
    return typeError(key, *v, "int64");
  out = v->get<int64_t>();
  return std::nullopt;
}

std::optional<Error> getUint(const json& obj, const char* key, uint64_t& out) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_number_unsigned()) return typeError(key, *v, "uint64");
  out = v->get<uint64_t>();
  return std::nullopt;
}

// The event's time: seconds > 0 give that point (microseconds outside 0..999999 carried into
// the seconds by floor division); anything else gives the zero time.
std::chrono::system_clock::time_point eventTime(int64_t seconds, int64_t micros) {
  if (seconds <= 0) return {};
  int64_t carry = micros / 1000000;
  int64_t rest = micros % 1000000;
  if (rest < 0) {
    rest += 1000000;
    carry -= 1;
  }
  // Beyond the clock's range (hundreds of years away) the time saturates.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (seconds > kMaxSeconds - carry) return std::chrono::system_clock::time_point::max();
  seconds += carry;
  if (seconds <= 0) return {};
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                                                      std::chrono::microseconds(rest)));
}

// A descriptor of ours on the loop; none for -1 or when the loop cannot wait on it (it is then
// closed).
std::optional<asio::posix::stream_descriptor> onLoop(const base::loop::Executor& ex, int fd) {
  std::optional<asio::posix::stream_descriptor> d;
  if (fd < 0) return d;
  d.emplace(ex);
  std::error_code ec;
  d->assign(fd, ec);
  if (ec) {
    ::close(fd);
    d.reset();
  }
  return d;
}

// Returns once `d` is readable. Without a descriptor it waits until it is cancelled; a cancelled
// wait throws, so that it never outlives the alternative it stands in.
Task<> readable(asio::posix::stream_descriptor* d) {
  if (d) {
    co_await d->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  } else {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  }
}

// The completion of the client's own coroutines: an exception (one a listener threw) goes on out
// of the loop's run, up to main, which ends the launcher with its fatal line.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace

struct QMP::Link {
  explicit Link(const base::loop::Executor& ex) : sock(ex) {}
  asio::local::stream_protocol::socket sock;
};

QMP::QMP(const base::loop::Executor& ex, std::string socketPath, Duration limit, Warn warnFn)
    : executor(ex),
      socket(std::move(socketPath)),
      timeout(limit),
      warn(std::move(warnFn)),
      readEnded(ex),
      initDone(ex),
      writeTurn(ex) {}

QMP::~QMP() = default;

void QMP::attach(base::Fd fd) {
  link = std::make_unique<Link>(executor);
  std::error_code ec;
  link->sock.assign(asio::local::stream_protocol(), fd.Get(), ec);
  // The loop cannot fail to take a connected unix socket but for lack of memory; the descriptor
  // then stays where it is and every read and write fails on it.
  if (!ec) (void)fd.Release();
}

Task<Status> QMP::connect(const PeerProcess& peer) {
  const auto deadline = base::DeadlineAfter(timeout);
  const auto addr = base::UnixSocketAddress(socket);
  if (!addr) co_return Fail(Error::Sys("connect", socket, addr.error().Code()));
  // The socket's directory is watched, so that an attempt follows at once when QEMU creates the
  // socket; without a watch (or when it fails) the attempts are simply 50 ms apart.
  std::optional<asio::posix::stream_descriptor> watch;
  if (const int w = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); w >= 0) {
    if (::inotify_add_watch(w, base::paths::Dir(socket).c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) >= 0)
      watch = onLoop(executor, w);
    else
      ::close(w);
  }
  // QEMU's end, on a copy of the caller's descriptor.
  auto end = onLoop(executor, peer.endFd >= 0 ? ::fcntl(peer.endFd, F_DUPFD_CLOEXEC, 0) : -1);
  for (;;) {
    // Non-blocking: a listener whose queue of connections is full refuses at once (EAGAIN) instead
    // of holding the loop; that is retried like a refusal.
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) co_return Fail(Error::Sys("socket", "", errno));
    int err = 0;
    std::optional<Error> refused;
    if (::connect(fd.Get(), addr->Get(), addr->len) == 0) {
      // Nothing is written before the peer is known to be QEMU itself, or a process of the group
      // the launcher started it in (the QEMU a wrapper on PATH runs without exec).
      const auto cred = base::PeerOf(fd.Get());
      if (!cred) co_return Fail(Error::Sys("connect", socket, cred.error().Code()));
      if (cred->pid == peer.pid || base::ProcessGroupOf(cred->pid) == peer.pid) {
        attach(std::move(fd));
        co_return Status{};
      }
      refused =
          Error(fmt::format("connect {}: the peer is process {}, not QEMU (pid {})", socket, cred->pid, peer.pid));
    } else {
      err = errno;
    }
    fd.Reset();
    const Error last = refused ? *refused : Error::Sys("connect", socket, err);
    // Retried while QEMU has not created the socket yet or does not listen on it yet, and while
    // another process serves it (a stale socket left there, until QEMU's own takes its place).
    if (!refused && err != ENOENT && err != ECONNREFUSED && err != EAGAIN && err != EINTR) co_return Fail(last);
    const auto now = base::Clock::now();
    if (now >= deadline) co_return Fail(last);
    const auto pause = std::min<base::Clock::duration>(kConnectRetry, deadline - now);
    // Wakes on any change in the directory (while the socket is missing), on the peer's end, or
    // after the pause.
    asio::posix::stream_descriptor* dirChanged = watch && err == ENOENT ? &*watch : nullptr;
    const auto woke =
        co_await (readable(dirChanged) || readable(end ? &*end : nullptr) || base::loop::Sleep(pause));
    if (woke.index() == 1) co_return Fail(Error("qmp: QEMU has ended"));
    if (watch) {
      char events[4096];
      while (::read(watch->native_handle(), events, sizeof events) > 0) {
      }
    }
    if (base::Clock::now() >= deadline) {
      // One last attempt at the deadline is not made: the error of the last one stands.
      co_return Fail(last);
    }
  }
}

Task<Result<std::shared_ptr<QMP>>> QMP::Connect(std::string socket, PeerProcess peer, Duration timeout, Warn warn,
                                                std::vector<Listener> listeners) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<QMP> q(new QMP(ex, std::move(socket), timeout, std::move(warn)));
  const Status connected = co_await q->connect(peer);
  VMKILN_CO_CHECK(connected);

  // Registered before the first line is read, so none of their events can be missed.
  for (auto& l : listeners) q->AddEventListener(l.event, std::move(l.fn));

  q->phase = Phase::initialising;
  // Every way out but success (a cancelled Connect too) cuts the connection: the reading then
  // ends quietly, and neither it nor the descriptor outlive the failure.
  base::ArmedScopeGuard abandon([&q] {
    q->phase = Phase::abandoned;
    q->cut();
  });
  q->startReading();

  // The connect deadline is not reused: initialisation gets a timer of its own.
  const auto initDeadline = base::DeadlineAfter(timeout);
  co_await (q->initDone.Wait() || base::loop::SleepUntil(initDeadline));
  if (!q->initOutcome) co_return Fail("qmp: init timeout");
  VMKILN_CO_CHECK(*q->initOutcome);
  q->phase = Phase::ready;
  abandon.Disarm();
  co_return q;
}

void QMP::startReading() { asio::co_spawn(executor, listen(shared_from_this()), rethrow); }

void QMP::endInit(Status outcome) {
  if (initOutcome) return;
  initOutcome = std::move(outcome);
  initDone.Set();
}

bool QMP::capabilitiesAnswered() const { return requestID >= 1 && !pending.contains(1); }

void QMP::report(const Error& err) {
  // While Connect waits, the first problem is its outcome, until QEMU has answered the
  // capabilities command: a line after that answer (read before Connect has returned) belongs to
  // the running connection.
  if (phase == Phase::initialising && !initOutcome && !capabilitiesAnswered()) return endInit(Fail(err));
  // A connection whose initialisation failed is abandoned: nothing more of it is reported.
  if ((initOutcome && !*initOutcome) || phase == Phase::abandoned) return;
  if (warn) {
    warn(err);
    return;
  }
  base::log::PrintError(err.Text());
}

void QMP::cut() {
  if (!link) return;
  ::shutdown(link->sock.native_handle(), SHUT_RDWR);
  std::error_code ec;
  link->sock.cancel(ec);
}

Task<> QMP::Pending::Settled(const base::loop::Flag& ended) {
  while (!reply && !ended.IsSet()) co_await wake.Wait();
}

Task<Result<json>> QMP::SendCommand(std::string command, json arguments, bool* written) {
  // The object stays while the command runs.
  const auto self = shared_from_this();
  if (cutHere()) co_return Fail(Error::WithErrno(fmt::format("write {}: use of closed connection", socket), EBADF));
  const uint64_t id = ++requestID;
  const auto slot = std::make_shared<Pending>(executor);
  pending.emplace(id, slot);
  // Every way out (a cancelled command too) withdraws the command: a reply that comes later
  // finds no entry and is dropped.
  base::ArmedScopeGuard forget([this, id] { pending.erase(id); });

  const std::string line = encodeCommand(command, arguments, id);
  const Status wrote = co_await writeLine(line);
  VMKILN_CO_CHECK(wrote);
  if (written) *written = true;

  if (!slot->reply && !readEnded.IsSet()) {
    const auto replyDeadline = base::DeadlineAfter(timeout);
    co_await (slot->Settled(readEnded) || base::loop::SleepUntil(replyDeadline));
  }
  if (slot->reply) {
    if (auto* err = std::get_if<Error>(&*slot->reply)) co_return Fail(*err);
    co_return std::get<json>(std::move(*slot->reply));
  }
  if (readEnded.IsSet()) co_return Fail("qmp: the connection to QEMU has ended");
  co_return Fail("qmp: command timeout");
}

Task<Status> QMP::writeLine(const std::string& line) {
  // The deadline covers the wait for the turn and every piece of the line.
  const auto deadline = base::DeadlineAfter(timeout);
  const auto done = co_await (writeInTurn(line) || base::loop::SleepUntil(deadline));
  if (done.index() == 1) co_return Fail(Error::WithErrno(fmt::format("write {}: i/o timeout", socket), ETIMEDOUT));
  const std::error_code ec = std::get<0>(done);
  if (!ec) co_return Status{};
  if (cutHere() || ec == asio::error::operation_aborted)
    co_return Fail(Error::WithErrno(fmt::format("write {}: use of closed connection", socket), EBADF));
  co_return Fail(Error::Sys("write", socket, ec.value()));
}

Task<std::error_code> QMP::writeInTurn(const std::string& line) {
  // One line at a time: a line that does not fit the socket's buffer goes out in pieces, and the
  // pieces of two lines must not interleave.
  while (writing) co_await writeTurn.Wait();
  writing = true;
  base::ArmedScopeGuard next([this] {
    writing = false;
    writeTurn.Notify();
  });
  std::error_code ec;
  co_await asio::async_write(link->sock, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

Task<Status> QMP::Powerdown(bool* written) {
  auto r = co_await SendCommand("system_powerdown", nullptr, written);
  VMKILN_CO_CHECK(std::move(r));
  co_return Status{};
}

Task<Status> QMP::Reset() {
  auto r = co_await SendCommand("system_reset", nullptr);
  VMKILN_CO_CHECK(std::move(r));
  co_return Status{};
}

void QMP::Close() {
  if (cutHere() || !link) return;
  // Whether QEMU's end is closed already: the end of the reading is then QEMU's own, not one made
  // here.
  pollfd p{link->sock.native_handle(), POLLRDHUP, 0};
  const bool peerGone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP));
  // Closed while Connect still waits (by a listener): that is Connect's outcome.
  if (phase == Phase::initialising)
    endInit(Fail(Error::WithErrno(fmt::format("read {}: use of closed connection", socket), EBADF)));
  phase = peerGone ? Phase::peerClosed : Phase::closed;
  cut();
}

bool QMP::AddEventListener(const std::string& event, EventHandler fn) {
  if (!fn) return false;
  auto [it, created] = handlers.try_emplace(event);
  it->second.push_back(std::move(fn));
  return !created;
}

// `self`: the object stays while the reading runs.
Task<> QMP::listen(std::shared_ptr<QMP> /*self*/) {
  co_await readLines();
  readEnded.Set();
  // Commands still waiting end at once.
  for (auto& [id, slot] : pending) slot->wake.Notify();
  // While Connect waits for the capabilities, the end of the reading is the end of its wait,
  // unless the capabilities step (always command 1) has its answer already and ends it itself.
  if (phase == Phase::initialising && !capabilitiesAnswered()) endInit(Fail("qmp: QEMU has ended"));
}

Task<> QMP::readLines() {
  std::string buf;
  size_t start = 0;    // first byte of the current line in buf
  size_t scanned = 0;  // bytes of the current line already searched for a line feed
  char chunk[16384];
  // The reading cut here (Close, or Connect giving up) while QEMU still had its end open counts
  // as a failed read.
  auto cutShort = [this] {
    if (phase == Phase::closed)
      report(Error::WithErrno(fmt::format("read {}: use of closed connection", socket), EBADF));
  };
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n', start + scanned)) != std::string::npos) {
      if (nl + 1 - start > kMaxLine) {
        report(Error(fmt::format("read {}: line longer than {} bytes", socket, kMaxLine)));
        co_return;
      }
      size_t end = nl;
      if (end > start && buf[end - 1] == '\r') --end;
      std::string line = buf.substr(start, end - start);
      start = nl + 1;
      scanned = 0;
      if (!handleLine(line)) co_return;
      // A listener may have closed the connection: nothing more is read.
      if (cutHere()) co_return cutShort();
    }
    buf.erase(0, start);
    start = 0;
    scanned = buf.size();
    if (buf.size() >= kMaxLine) {
      report(Error(fmt::format("read {}: line longer than {} bytes", socket, kMaxLine)));
      co_return;
    }

    std::error_code ec;
    const size_t n =
        co_await link->sock.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (cutHere() || ec == asio::error::operation_aborted) co_return cutShort();
    // A reset comes from QEMU's end (it went while our lines were unread), not from anything cut
    // here: it ends the stream like QEMU's own close.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      // A last line without a line feed still counts.
      if (!buf.empty()) {
        if (buf.back() == '\r') buf.pop_back();
        handleLine(buf);
      }
      co_return;
    }
    if (ec) {
      report(Error::Sys("read", socket, ec.value()));
      co_return;
    }
    buf.append(chunk, n);
  }
}

bool QMP::handleLine(const std::string& line) {
  if (nestsDeeper(line, kMaxNesting)) {
    report(Error(fmt::format("json: nesting deeper than {} levels", kMaxNesting)));
    return true;
  }
  json msg;
  try {
    msg = base::ParseJsonOrThrow(line);
  } catch (const json::exception& e) {
    report(Error(e.what()));
    return true;
  }
  if (!msg.is_object()) {
    report(Error(fmt::format("json: cannot decode {} into a message object", msg.type_name())));
    return true;
  }
  if (replyPass(msg)) return true;
  if (const json* greeting = member(msg, "QMP")) return greetingPass(*greeting);
  eventPass(msg);
  return true;
}

bool QMP::replyPass(const json& msg) {
  uint64_t id = 0;
  const json* error = nullptr;
  std::string cls, desc;
  std::optional<Error> bad = getUint(msg, "id", id);
  if (!bad) bad = getObject(msg, "error", error);
  if (!bad && error) bad = getString(*error, "class", cls);
  if (!bad && error) bad = getString(*error, "desc", desc);
  if (bad) {
    report(*bad);
    return true;
  }
  if (!error && !msg.contains("return")) return false;
  if (auto it = pending.find(id); it != pending.end()) {
    const auto slot = it->second;
    pending.erase(it);
    slot->reply = error ? Reply(Error::Wrap("qmp: " + cls, Error(desc))) : Reply(msg.at("return"));
    slot->wake.Notify();
  }
  return true;
}

bool QMP::greetingPass(const json& greeting) {
  if (!greeting.is_object()) {
    report(typeError("QMP", greeting, "object"));
    return true;
  }
  // Nothing needs QEMU's version, but a greeting whose version members have the wrong type does
  // not decode, and is reported like any other.
  int64_t number = 0;
  const json* ver = nullptr;
  const json* qemu = nullptr;
  std::optional<Error> bad = getObject(greeting, "version", ver);
  if (!bad && ver) bad = getObject(*ver, "qemu", qemu);
  for (const char* part : {"major", "minor", "micro"})
    if (!bad && qemu) bad = getInt(*qemu, part, number);
  bool oob = false;
  if (const json* caps = member(greeting, "capabilities"); !bad && caps) {
    if (!caps->is_array()) {
      bad = typeError("capabilities", *caps, "array");
    } else {
      for (const auto& c : *caps) {
        if (c.is_null()) continue;
        if (!c.is_string()) {
          bad = typeError("capabilities", c, "string");
          break;
        }
        if (c.get_ref<const std::string&>() == "oob") oob = true;
      }
    }
  }
  if (bad) {
    report(*bad);
    return true;
  }
  if (!oob) {
    report(Error("qmp: no oob capability supported"));
    return false;
  }
  // The step waits for a reply that only the reading can deliver, so it goes on beside it.
  asio::co_spawn(executor, capabilities(shared_from_this()), rethrow);
  return true;
}

void QMP::eventPass(const json& msg) {
  std::string event;
  const json* data = nullptr;
  const json* stamp = nullptr;
  int64_t seconds = 0, micros = 0;
  std::optional<Error> bad = getString(msg, "event", event);
  if (!bad) bad = getObject(msg, "data", data);
  if (!bad) bad = getObject(msg, "timestamp", stamp);
  if (!bad && stamp) bad = getInt(*stamp, "seconds", seconds);
  if (!bad && stamp) bad = getInt(*stamp, "microseconds", micros);
  if (bad) return report(*bad);
  if (event.empty()) return;

  auto it = handlers.find(event);
  if (it == handlers.end() || it->second.empty()) return;  // nobody listens: decoded and dropped
  // A copy: a listener may add listeners.
  const Listeners listeners = it->second;
  const EventData ev{std::move(event), data ? *data : json::object(), eventTime(seconds, micros)};
  for (const auto& fn : listeners)
    if (auto st = fn(*this, ev); !st) report(st.error());
}

// `self`: the object stays while the step runs.
Task<> QMP::capabilities(std::shared_ptr<QMP> /*self*/) {
  // The arguments are made before the co_await: g++ 12 cannot keep an initializer list's array
  // across one.
  json args = {{"enable", json::array({"oob"})}};
  const auto r = co_await SendCommand("qmp_capabilities", std::move(args));
  if (!r && phase == Phase::initialising) co_return endInit(Fail(r.error()));
  if (!r) co_return report(r.error());
  if (phase == Phase::initialising) endInit(Status{});
}

}  // namespace vmkiln::qmp
