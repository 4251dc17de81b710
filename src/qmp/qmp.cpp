#include "qmp/qmp.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/deadline.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/log.h"
#include "base/thread.h"

namespace vmkiln::qmp {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using json = nlohmann::json;

namespace {

// A line, with its line end, holds at most this many bytes.
constexpr size_t kMaxLine = 65536;
// Arrays and objects nest at most this deep in a line, QEMU's own limit for what it reads. A
// decoded value is copied (for listeners) one stack frame per level; a line of 64 KiB could
// otherwise nest 32,000 levels deep.
constexpr int kMaxNesting = 1024;
constexpr auto kConnectRetry = std::chrono::milliseconds(50);

// Starts a detached task of the client.
template <class F>
Status startThread(F&& f) {
  return base::StartThread("qmp", std::forward<F>(f));
}

// Skips the JSON value that starts at text[i] (valid JSON is assumed); returns the index after it.
size_t skipValue(std::string_view text, size_t i) {
  auto skipString = [&](size_t j) {
    for (++j; j < text.size(); ++j) {
      if (text[j] == '\\') ++j;
      else if (text[j] == '"') return j + 1;
    }
    return text.size();
  };
  if (i >= text.size()) return i;
  if (text[i] == '"') return skipString(i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        i = skipString(i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < text.size() && std::string_view(",}] \t\r\n").find(text[i]) == std::string_view::npos) ++i;
  return i;
}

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

size_t skipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && std::string_view(" \t\r\n").find(text[i]) != std::string_view::npos) ++i;
  return i;
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The command line as QEMU reads it: compact JSON, members "execute", "arguments" (left out when
// empty) and "id", object keys in ascending byte order (json's std::map), and <, > and &
// escaped. Those three characters can only occur inside strings, so escaping them in the whole
// text is the same as escaping them in every string.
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

}  // namespace

std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = skipBlanks(text, 0);
  if (i >= text.size() || text[i] != '{') return found;
  i = skipBlanks(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t keyEnd = skipValue(text, i);
    // Keys may hold escapes; compare them decoded.
    json name = json::parse(text.substr(i, keyEnd - i), nullptr, false);
    i = skipBlanks(text, keyEnd);
    if (i >= text.size() || text[i] != ':') return found;
    i = skipBlanks(text, i + 1);
    const size_t valueEnd = skipValue(text, i);
    if (name.is_string() && name.get_ref<const std::string&>() == key) found = text.substr(i, valueEnd - i);
    i = skipBlanks(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = skipBlanks(text, i + 1);
  }
  return found;
}

QMP::QMP(std::string socketPath, Duration limit, std::shared_ptr<ErrorChannel> errors)
    : socket(std::move(socketPath)), timeout(limit), errCh(std::move(errors)) {}

Status QMP::connect(const PeerProcess& peer) {
  const auto deadline = base::DeadlineAfter(timeout);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) return Fail(Error::Sys("connect", socket, ENAMETOOLONG));
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  // The socket's directory is watched, so that an attempt follows at once when QEMU creates the
  // socket; without a watch (or when it fails) the attempts are simply 50 ms apart.
  base::Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (watch && ::inotify_add_watch(watch.Get(), base::paths::Dir(socket).c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0)
    watch.Reset();
  for (;;) {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Fail(Error::Sys("socket", "", errno));
    int err = 0;
    std::optional<Error> refused;
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      // Nothing is written before the peer is known to be QEMU itself.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return Fail(Error::Sys("connect", socket, errno));
      if (cred.pid == peer.pid) {
        conn = std::move(fd);
        return {};
      }
      refused = Error(fmt::format("connect {}: the peer is process {}, not QEMU (pid {})", socket, cred.pid, peer.pid));
    } else {
      err = errno;
    }
    fd.Reset();
    Error last = refused ? *refused : Error::Sys("connect", socket, err);
    // Retried while QEMU has not created the socket yet or does not listen on it yet, and while
    // another process serves it (a stale socket left there, until QEMU's own takes its place).
    if (!refused && err != ENOENT && err != ECONNREFUSED && err != EINTR) return Fail(last);
    const auto now = base::Clock::now();
    if (now >= deadline) return Fail(last);
    const auto pause = std::min<base::Clock::duration>(kConnectRetry, deadline - now);
    // Wakes on any change in the directory (while the socket is missing), on the peer's end, or
    // after the pause.
    pollfd p[2] = {{watch && err == ENOENT ? watch.Get() : -1, POLLIN, 0}, {peer.endFd, POLLIN, 0}};
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(pause).count());
    if (::poll(p, 2, ms) > 0) {
      if (p[1].revents != 0) return Fail(Error("qmp: QEMU has ended"));
      char events[4096];
      while (::read(watch.Get(), events, sizeof events) > 0) {
      }
    }
    if (base::Clock::now() >= deadline) {
      // One last attempt at the deadline is not made: the error of the last one stands.
      return Fail(last);
    }
  }
}

Result<std::shared_ptr<QMP>> QMP::New(std::string socket, PeerProcess peer, std::shared_ptr<ErrorChannel> errCh,
                                      Duration timeout, std::vector<Listener> listeners) {
  std::shared_ptr<QMP> q(new QMP(std::move(socket), timeout, std::move(errCh)));
  if (auto st = q->connect(peer); !st) return Fail(st.error());

  // Registered before the first line is read, so none of their events can be missed.
  for (auto& l : listeners) q->AddEventListener(l.event, std::move(l.fn));

  auto init = std::make_shared<base::Channel<Status>>();
  {
    std::lock_guard lk(q->mtx);
    q->errChInit = init;
    q->phase = Phase::initialising;
  }
  if (auto st = startThread([q] { q->listen(); }); !st) {
    q->endInit(Phase::abandoned);
    ::shutdown(q->conn.Get(), SHUT_RDWR);
    return Fail(st.error());
  }

  // The connect deadline is not reused: initialisation gets a timer of its own.
  auto outcome = init->ReceiveUntil(base::DeadlineAfter(timeout));
  const bool ok = outcome && *outcome;
  q->endInit(ok ? Phase::ready : Phase::abandoned);
  if (ok) return q;
  // Nobody will use the connection: cutting it ends the reading thread quietly (end of stream),
  // so neither the thread nor the descriptor outlive the failure.
  ::shutdown(q->conn.Get(), SHUT_RDWR);
  if (!outcome) return Fail("qmp: init timeout");
  return Fail(outcome->error());
}

void QMP::endInit(Phase next) {
  std::lock_guard lk(mtx);
  if (errChInit) {
    errChInit->Close();
    errChInit.reset();
  }
  if (phase == Phase::initialising) phase = next;
}

bool QMP::closedByUs() const {
  std::lock_guard lk(mtx);
  return phase == Phase::closed || phase == Phase::peerClosed;
}

void QMP::sendError(const Error& err) {
  std::shared_ptr<base::Channel<Status>> init;
  {
    std::lock_guard lk(mtx);
    if (phase == Phase::initialising) init = errChInit;
  }
  // While New waits for the outcome of initialisation, the report is its outcome. The send
  // waits only until New takes it or retires the channel (which releases it), so an error that
  // arrives just before New starts waiting is not lost.
  if (init && init->Send(std::unexpected(err))) return;
  if (errCh) {
    errCh->Offer(err);
    return;
  }
  base::log::PrintError(err.Text());
}

Result<std::string> QMP::SendCommand(const std::string& command, const json& arguments) {
  auto slot = std::make_shared<base::Channel<Reply>>(1);
  uint64_t id;
  {
    std::lock_guard lk(mtx);
    id = ++requestID;
    pending[id] = slot;
  }
  auto forget = [&] {
    std::lock_guard lk(mtx);
    pending.erase(id);
  };

  const std::string line = encodeCommand(command, arguments, id);

  // One send per line: the kernel queues a line of this size as one message, so lines of
  // concurrent commands never interleave. Only a line too large for the socket buffer, written
  // while QEMU does not read, goes out in pieces; the write deadline covers all of them.
  const auto writeDeadline = base::DeadlineAfter(timeout);
  size_t off = 0;
  while (off < line.size()) {
    // The deadline as the socket's send timeout (a failure to set it is ignored). It is shared
    // by concurrent commands, which all use the same span.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(writeDeadline - base::Clock::now());
    int err = 0;
    if (left.count() <= 0) {
      err = EAGAIN;
    } else {
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
      tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
      (void)::setsockopt(conn.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ssize_t n = ::send(conn.Get(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      err = errno;
      if (err == EINTR) continue;
    }
    forget();
    if (err == EAGAIN || err == EWOULDBLOCK)
      return Fail(Error::WithErrno(fmt::format("write {}: i/o timeout", socket), ETIMEDOUT));
    if (closedByUs()) return Fail(Error::WithErrno(fmt::format("write {}: use of closed connection", socket), EBADF));
    return Fail(Error::Sys("write", socket, err));
  }

  auto reply = slot->ReceiveUntil(base::DeadlineAfter(timeout));
  if (!reply) {
    // A reply that arrives later finds no entry and is dropped.
    forget();
    return Fail("qmp: command timeout");
  }
  if (auto* err = std::get_if<Error>(&*reply)) return Fail(*err);
  return std::get<std::string>(std::move(*reply));
}

Status QMP::Powerdown() {
  if (auto r = SendCommand("system_powerdown", nullptr); !r) return Fail(r.error());
  return {};
}

Status QMP::Reset() {
  if (auto r = SendCommand("system_reset", nullptr); !r) return Fail(r.error());
  return {};
}

std::string QMP::Version() const {
  std::lock_guard lk(mtx);
  return version;
}

Status QMP::Close() {
  {
    std::lock_guard lk(mtx);
    if (phase == Phase::closed || phase == Phase::peerClosed || phase == Phase::abandoned) return {};
    // Whether QEMU's end is closed already: the reader's end of stream is then QEMU's own, not a
    // read cut short here.
    pollfd p{conn.Get(), POLLRDHUP, 0};
    const bool peerGone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP));
    phase = peerGone ? Phase::peerClosed : Phase::closed;
  }
  if (::shutdown(conn.Get(), SHUT_RDWR) != 0 && errno != ENOTCONN) return Fail(Error::Sys("close", socket, errno));
  return {};
}

Status Close(const std::shared_ptr<QMP>& q) {
  if (!q) return {};
  return q->Close();
}

bool QMP::AddEventListener(const std::string& event, EventHandler fn) {
  if (!fn) return false;
  std::lock_guard lk(mtx);
  auto [it, created] = handlers.try_emplace(event);
  it->second.push_back(std::move(fn));
  return !created;
}

void QMP::listen() {
  readLines();
  readEnded.Set();
}

void QMP::readLines() {
  std::string buf;
  size_t start = 0;    // first byte of the current line in buf
  size_t scanned = 0;  // bytes of the current line already searched for a line feed
  char chunk[16384];
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n', start + scanned)) != std::string::npos) {
      if (nl + 1 - start > kMaxLine) {
        sendError(Error(fmt::format("read {}: line longer than {} bytes", socket, kMaxLine)));
        return;
      }
      size_t end = nl;
      if (end > start && buf[end - 1] == '\r') --end;
      std::string line = buf.substr(start, end - start);
      start = nl + 1;
      scanned = 0;
      if (!handleLine(line)) return;
    }
    buf.erase(0, start);
    start = 0;
    scanned = buf.size();
    if (buf.size() >= kMaxLine) {
      sendError(Error(fmt::format("read {}: line longer than {} bytes", socket, kMaxLine)));
      return;
    }

    ssize_t n = ::read(conn.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    const int err = errno;
    // A reset comes from QEMU's end (it went while our lines were unread), not from anything cut
    // here: it ends the stream like QEMU's own close.
    if (n < 0 && err == ECONNRESET) n = 0;
    const Phase now = [&] {
      std::lock_guard lk(mtx);
      return phase;
    }();
    if (n < 0 || (n == 0 && now == Phase::closed)) {
      // Close cuts the connection while QEMU still has its end, which ends the read like an end
      // of stream; it still counts as a failed read.
      if (now == Phase::closed || now == Phase::peerClosed)
        sendError(Error::WithErrno(fmt::format("read {}: use of closed connection", socket), EBADF));
      else
        sendError(Error::Sys("read", socket, err));
      return;
    }
    if (n == 0) {
      // End of stream: a last line without a line feed still counts.
      if (!buf.empty()) {
        if (buf.back() == '\r') buf.pop_back();
        handleLine(buf);
      }
      // While New waits for the capabilities, an end of stream is the end of its wait, unless the
      // capabilities step (always command 1) has its answer already and will end it itself.
      if (now == Phase::initialising) {
        bool answered;
        {
          std::lock_guard lk(mtx);
          answered = requestID >= 1 && !pending.contains(1);
        }
        if (!answered) sendError(Error("qmp: QEMU has ended"));
      }
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

bool QMP::handleLine(const std::string& line) {
  if (nestsDeeper(line, kMaxNesting)) {
    sendError(Error(fmt::format("json: nesting deeper than {} levels", kMaxNesting)));
    return true;
  }
  json msg;
  try {
    msg = json::parse(line);
  } catch (const json::exception& e) {
    sendError(Error(e.what()));
    return true;
  }
  if (!msg.is_object()) {
    sendError(Error(fmt::format("json: cannot decode {} into a message object", msg.type_name())));
    return true;
  }
  if (replyPass(msg, line)) return true;
  if (const json* greeting = member(msg, "QMP")) return greetingPass(*greeting);
  eventPass(msg);
  return true;
}

namespace {

// The "return" value as QEMU wrote it; re-encoded only where the raw text cannot be found (a line
// the JSON reader accepts in a form the scanner does not expect, such as one led by a byte-order
// mark).
std::string returnText(const json& msg, std::string_view line) {
  if (auto raw = RawMember(line, "return")) return std::string(*raw);
  return dump(msg.at("return"));
}

}  // namespace

bool QMP::replyPass(const json& msg, std::string_view line) {
  uint64_t id = 0;
  const json* error = nullptr;
  std::string cls, desc;
  std::optional<Error> bad = getUint(msg, "id", id);
  if (!bad) bad = getObject(msg, "error", error);
  if (!bad && error) bad = getString(*error, "class", cls);
  if (!bad && error) bad = getString(*error, "desc", desc);
  if (bad) {
    sendError(*bad);
    return true;
  }
  if (!error && !msg.contains("return")) return false;
  Reply value = error ? Reply(Error::Wrap("qmp: " + cls, Error(desc))) : Reply(returnText(msg, line));
  std::lock_guard lk(mtx);
  if (auto it = pending.find(id); it != pending.end()) {
    it->second->Offer(std::move(value));  // the slot has room for exactly this value
    pending.erase(it);
  }
  return true;
}

bool QMP::greetingPass(const json& greeting) {
  if (!greeting.is_object()) {
    sendError(typeError("QMP", greeting, "object"));
    return true;
  }
  int64_t major = 0, minor = 0, micro = 0;
  const json* ver = nullptr;
  const json* qemu = nullptr;
  std::optional<Error> bad = getObject(greeting, "version", ver);
  if (!bad && ver) bad = getObject(*ver, "qemu", qemu);
  if (!bad && qemu) bad = getInt(*qemu, "major", major);
  if (!bad && qemu) bad = getInt(*qemu, "minor", minor);
  if (!bad && qemu) bad = getInt(*qemu, "micro", micro);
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
    sendError(*bad);
    return true;
  }
  if (!oob) {
    sendError(Error("qmp: no oob capability supported"));
    return false;
  }
  // The step waits for a reply that only the reading thread can deliver, so it runs on its own.
  auto self = shared_from_this();
  if (auto st = startThread([self, major, minor, micro] { self->capabilities(major, minor, micro); }); !st)
    sendError(st.error());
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
  if (bad) return sendError(*bad);
  if (event.empty()) return;

  Listeners listeners;
  {
    std::lock_guard lk(mtx);
    if (auto it = handlers.find(event); it != handlers.end()) listeners = it->second;
  }
  if (listeners.empty()) return;  // nobody listens: decoded and dropped
  auto self = shared_from_this();
  auto payload = std::make_shared<const json>(data ? *data : json::object());
  const auto ts = eventTime(seconds, micros);
  if (auto st = startThread([self, event = std::move(event), payload, ts, listeners = std::move(listeners)] {
        self->dispatch(event, *payload, ts, listeners);
      });
      !st)
    sendError(st.error());
}

void QMP::capabilities(int64_t major, int64_t minor, int64_t micro) {
  auto r = SendCommand("qmp_capabilities", json{{"enable", json::array({"oob"})}});
  if (!r) return sendError(r.error());
  std::shared_ptr<base::Channel<Status>> init;
  {
    std::lock_guard lk(mtx);
    version = fmt::format("{}.{}.{}", major, minor, micro);
    if (phase == Phase::initialising) init = errChInit;
  }
  // Waits for New to take the outcome; when New has stopped waiting, the retired (closed)
  // channel releases this send at once.
  if (init) init->Send(Status{});
}

void QMP::dispatch(const std::string& event, const json& data, std::chrono::system_clock::time_point ts,
                   const Listeners& listeners) {
  for (const auto& fn : listeners) {
    EventData ev{event, data, ts};
    if (auto st = fn(*this, ev); !st) sendError(st.error());
  }
}

}  // namespace vmkiln::qmp
