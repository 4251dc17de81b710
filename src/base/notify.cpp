#include "base/notify.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/socket.h"

namespace vmkiln::base::notify {
namespace {

std::string& socketPath() {
  static std::string path;
  return path;
}

// Whether a message was dropped already: one warning for the whole run is enough.
std::atomic<bool>& dropped() {
  static std::atomic<bool> d{false};
  return d;
}

}  // namespace

void Init() {
  if (const char* s = std::getenv("NOTIFY_SOCKET"); s != nullptr) socketPath() = s;
  ::unsetenv("NOTIFY_SOCKET");
  dropped() = false;
}

void Send(std::string_view message) {
  const std::string& path = socketPath();
  // A path, or "@NAME" for a name in the abstract namespace.
  if (path.empty() || (path[0] != '/' && path[0] != '@')) return;
  const auto addr = UnixSocketAddress(path);
  if (!addr) return;
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  // Never waits: a reader that does not read (its queue full) must not hold the launcher, whose
  // loop sends these between its other work. The message is dropped instead.
  if (::sendto(fd.Get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT, addr->Get(), addr->len) >= 0)
    return;
  if ((errno == EAGAIN || errno == EWOULDBLOCK) && !dropped().exchange(true))
    log::PrintWarning(fmt::format("notify: NOTIFY_SOCKET {}: not read, messages dropped", Shown(path)));
}

void Status(std::string_view text) { Send(fmt::format("STATUS={}", text)); }

void ExtendTimeout(std::chrono::microseconds d) { Send(fmt::format("EXTEND_TIMEOUT_USEC={}", d.count())); }

}  // namespace vmkiln::base::notify
