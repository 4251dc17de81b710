#include "qmp/qmp.h"

#include <poll.h>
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
constexpr auto kConnectRetry = std::chrono::milliseconds(50);

// Starts a detached task of the client.
template <class F>
Status StartThread(F&& f) {
  return base::StartThread("qmp", std::forward<F>(f));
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

QMP::QMP(std::string socket, Duration timeout, std::shared_ptr<base::Channel<base::Status>> errChInit,
         std::shared_ptr<ErrorChannel> errCh)
    : socket(std::move(socket)), timeout(timeout), errChInit(std::move(errChInit)), errCh(std::move(errCh)) {}

QMP::~QMP() {
  if (conn >= 0) ::close(conn);
}

Result<std::shared_ptr<QMP>> QMP::New(std::string socket, std::shared_ptr<ErrorChannel> errCh, Duration timeout) {
  auto init = std::make_shared<base::Channel<base::Status>>();
  std::shared_ptr<QMP> q(new QMP(std::move(socket), timeout, init, std::move(errCh)));

  // Connect, retrying while QEMU has not created the socket yet or does not listen on it yet.
  const auto connectDeadline = base::DeadlineAfter(timeout);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (q->socket.size() >= sizeof addr.sun_path) return Fail(Error::Sys("connect", q->socket, ENAMETOOLONG));
  std::memcpy(addr.sun_path, q->socket.data(), q->socket.size());
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Error::Sys("socket", "", errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      q->conn = fd;
      break;
    }
    const int err = errno;
    ::close(fd);
    Error last = Error::Sys("connect", q->socket, err);
    if (err != ENOENT && err != ECONNREFUSED && err != EINTR) return Fail(last);
    const auto now = base::Clock::now();
    if (now >= connectDeadline) return Fail(last);
    if (connectDeadline - now <= kConnectRetry) {
      std::this_thread::sleep_until(connectDeadline);
      return Fail(last);
    }
    std::this_thread::sleep_for(kConnectRetry);
  }

  // Registered before the first line is read, so no block-job event can be missed.
  for (const char* ev : {"BLOCK_JOB_COMPLETED", "BLOCK_JOB_CANCELLED", "BLOCK_JOB_ERROR", "BLOCK_JOB_READY",
                         "BLOCK_JOB_PENDING"})
    q->AddEventListener(ev, blockStatusHandler);

  if (auto st = StartThread([q] { q->listen(); }); !st) {
    q->retireInit();
    return Fail(st.error());
  }

  // The connect deadline is not reused: initialisation gets a timer of its own.
  auto outcome = init->ReceiveUntil(base::DeadlineAfter(timeout));
  q->retireInit();
  // On failure nobody will use the connection: shutting it down ends the reading thread
  // quietly (end of stream), so neither the thread nor the descriptor outlive the failure.
  if (!outcome) {
    q->shutdownConn();
    return Fail("qmp: init timeout");
  }
  if (!*outcome) {
    q->shutdownConn();
    return Fail(outcome->error());
  }
  return q;
}

void QMP::retireInit() {
  std::lock_guard lk(mtxInit);
  if (errChInit) {
    errChInit->Close();
    errChInit.reset();
  }
}

void QMP::shutdownConn() { ::shutdown(conn, SHUT_RDWR); }

void QMP::sendError(const Error& err) {
  std::shared_ptr<base::Channel<base::Status>> init;
  {
    std::lock_guard lk(mtxInit);
    init = errChInit;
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
      (void)::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ssize_t n = ::send(conn, line.data() + off, line.size() - off, MSG_NOSIGNAL);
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
    if (closed.load()) return Fail(Error::WithErrno(fmt::format("write {}: use of closed connection", socket), EBADF));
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
  if (closed.load()) return {};
  pollfd p{conn, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP))) peerGone = true;
  if (closed.exchange(true)) return {};
  if (::shutdown(conn, SHUT_RDWR) != 0 && errno != ENOTCONN) return Fail(Error::Sys("close", socket, errno));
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

    ssize_t n = ::read(conn, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n == 0 && closed.load() && !peerGone.load())) {
      // Close shuts the connection down, which ends the read like an end of stream; it still
      // counts as a failed read.
      if (closed.load())
        sendError(Error::WithErrno(fmt::format("read {}: use of closed connection", socket), EBADF));
      else
        sendError(Error::Sys("read", socket, errno));
      return;
    }
    if (n == 0) {
      // End of stream: a last line without a line feed still counts.
      if (!buf.empty()) {
        if (buf.back() == '\r') buf.pop_back();
        handleLine(buf);
      }
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// Handles one line; false ends the reading.
bool QMP::handleLine(const std::string& line) {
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

  // Reply pass.
  {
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
    auto ret = msg.find("return");
    if (error || ret != msg.end()) {
      Reply value = error ? Reply(Error::Wrap("qmp: " + cls, Error(desc))) : Reply(dump(*ret));
      std::lock_guard lk(mtx);
      if (auto it = pending.find(id); it != pending.end()) {
        it->second->Offer(std::move(value));  // the slot has room for exactly this value
        pending.erase(it);
      }
      return true;
    }
  }

  // Greeting pass.
  if (const json* greeting = member(msg, "QMP")) {
    if (!greeting->is_object()) {
      sendError(typeError("QMP", *greeting, "object"));
      return true;
    }
    int64_t major = 0, minor = 0, micro = 0;
    const json* ver = nullptr;
    const json* qemu = nullptr;
    std::optional<Error> bad = getObject(*greeting, "version", ver);
    if (!bad && ver) bad = getObject(*ver, "qemu", qemu);
    if (!bad && qemu) bad = getInt(*qemu, "major", major);
    if (!bad && qemu) bad = getInt(*qemu, "minor", minor);
    if (!bad && qemu) bad = getInt(*qemu, "micro", micro);
    bool oob = false;
    if (!bad) {
      if (const json* caps = member(*greeting, "capabilities")) {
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
    }
    if (bad) {
      sendError(*bad);
      return true;
    }
    if (!oob) {
      sendError(Error("qmp: no oob capability supported"));
      return false;
    }
    // The step waits for a reply that only this thread can deliver, so it runs on its own.
    auto self = shared_from_this();
    if (auto st = StartThread([self, major, minor, micro] { self->capabilities(major, minor, micro); }); !st)
      sendError(st.error());
    return true;
  }

  // Event pass.
  std::string event;
  const json* data = nullptr;
  const json* stamp = nullptr;
  int64_t seconds = 0, micros = 0;
  std::optional<Error> bad = getString(msg, "event", event);
  if (!bad) bad = getObject(msg, "data", data);
  if (!bad) bad = getObject(msg, "timestamp", stamp);
  if (!bad && stamp) bad = getInt(*stamp, "seconds", seconds);
  if (!bad && stamp) bad = getInt(*stamp, "microseconds", micros);
  if (bad) {
    sendError(*bad);
    return true;
  }
  if (event.empty()) return true;

  Listeners listeners;
  {
    std::lock_guard lk(mtx);
    if (auto it = handlers.find(event); it != handlers.end()) listeners = it->second;
  }
  if (listeners.empty()) return true;  // nobody listens: decoded and dropped
  auto self = shared_from_this();
  auto payload = std::make_shared<const json>(data ? *data : json::object());
  const auto ts = eventTime(seconds, micros);
  if (auto st = StartThread([self, event = std::move(event), payload, ts, listeners = std::move(listeners)] {
        self->dispatch(event, *payload, ts, listeners);
      });
      !st)
    sendError(st.error());
  return true;
}

void QMP::capabilities(int64_t major, int64_t minor, int64_t micro) {
  auto r = SendCommand("qmp_capabilities", json{{"enable", json::array({"oob"})}});
  if (!r) {
    sendError(r.error());
    return;
  }
  {
    std::lock_guard lk(mtx);
    version = fmt::format("{}.{}.{}", major, minor, micro);
  }
  std::shared_ptr<base::Channel<base::Status>> init;
  {
    std::lock_guard lk(mtxInit);
    init = errChInit;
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
