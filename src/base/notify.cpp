#include "base/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/fd.h"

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
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path, or "@NAME" for a name in the abstract namespace.
  if (path.empty() || path.size() >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@')) return;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  (void)::sendto(fd.Get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
}

void Status(std::string_view text) { Send(fmt::format("STATUS={}", text)); }

void ExtendTimeout(std::chrono::microseconds d) { Send(fmt::format("EXTEND_TIMEOUT_USEC={}", d.count())); }

}  // namespace vmkiln::base::notify
