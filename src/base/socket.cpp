/*
 * Fills in socket addresses from paths and asks the kernel who holds the far end of a connection.
 */
#include "base/socket.h"

#include <cerrno>
#include <cstring>

namespace vmkiln::base {

Result<UnixAddress> UnixSocketAddress(std::string_view path) {
  if (!FitsUnixSocketAddress(path)) return Fail(Error::WithErrno("path too long", ENAMETOOLONG));
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  if (path.starts_with('@')) {
    // An abstract name is all the bytes after the leading NUL, and no terminating one.
    a.addr.sun_path[0] = '\0';
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  } else {
    // The extra byte is the terminating NUL, already there because addr starts zeroed: "/run/a"
    // gives the offset of sun_path plus 7, where "@ab" above gives plus 3.
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  }
  return a;
}

Result<PeerCredentials> PeerOf(int fd, std::string_view what) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(SysError("getsockopt SO_PEERCRED", what));
  return PeerCredentials{cred.uid, cred.pid};
}

}  // namespace vmkiln::base
