#pragma once
// Unix sockets: the address of one from its path, and the process at the other end of a
// connection.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace vmkiln::base {

// The longest path a unix socket address holds: sun_path less its terminating NUL.
inline constexpr size_t kMaxUnixSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

// Whether `path` fits a unix socket address.
constexpr bool FitsUnixSocketAddress(std::string_view path) { return path.size() <= kMaxUnixSocketPath; }

// A unix socket's address, as bind(2), connect(2) and sendto(2) take it.
struct UnixAddress {
  sockaddr_un addr{};
  socklen_t len = 0;

  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// The address of the socket at `path`, or of the name NAME in the abstract namespace for "@NAME".
// A path that does not fit (FitsUnixSocketAddress) fails with "path too long" (errno ENAMETOOLONG).
Result<UnixAddress> UnixSocketAddress(std::string_view path);

// The process at the other end of a connected unix socket, as the kernel saw it when the
// connection was made.
struct PeerCredentials {
  uid_t uid = 0;
  pid_t pid = 0;
};

// The peer of the connected unix socket `fd` (SO_PEERCRED); "getsockopt SO_PEERCRED WHAT: ..." when
// the kernel does not say.
Result<PeerCredentials> PeerOf(int fd, std::string_view what = "");

}  // namespace vmkiln::base
