#include "base/notify.h"

#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/socket.h"

namespace vmkiln::base::notify {
namespace {

std::string& socketPath() {
  static std::string path;
  return path;
}

}  // namespace

void Init() {
  if (const char* s = std::getenv("NOTIFY_SOCKET"); s != nullptr) socketPath() = s;
  ::unsetenv("NOTIFY_SOCKET");
}

void Send(std::string_view message) {
  const std::string& path = socketPath();
  // A path, or "@NAME" for a name in the abstract namespace.
  if (path.empty() || (path[0] != '/' && path[0] != '@')) return;
  const auto addr = UnixSocketAddress(path);
  if (!addr) return;
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  (void)::sendto(fd.Get(), message.data(), message.size(), MSG_NOSIGNAL, addr->Get(), addr->len);
}

void Status(std::string_view text) { Send(fmt::format("STATUS={}", text)); }

void ExtendTimeout(std::chrono::microseconds d) { Send(fmt::format("EXTEND_TIMEOUT_USEC={}", d.count())); }

}  // namespace vmkiln::base::notify
