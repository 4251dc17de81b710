// Unix socket addresses from paths and abstract names, and the peer of a connection.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "base/socket.h"
#include "base/temp_dir.h"

namespace vmkiln::base {
namespace {

TEST(UnixSocketAddress, PathsAndAbstractNamesUpToWhatTheAddressHolds) {
  struct Case {
    const char* what;
    std::string path;
    std::string sunPath;  // the bytes of sun_path that count, a leading NUL for an abstract name
    bool terminated;      // a path's terminating NUL counts in the length
  };
  const std::string longest(kMaxUnixSocketPath, 'x');
  const Case cases[] = {
      {"a path", "/run/vmkiln/web/control", "/run/vmkiln/web/control", true},
      {"a relative path", "web.sock", "web.sock", true},
      {"an abstract name", "@vmkiln/notify", std::string("\0vmkiln/notify", 14), false},
      {"the longest path", "/" + longest.substr(1), "/" + longest.substr(1), true},
      {"the longest abstract name", "@" + longest.substr(1), std::string(1, '\0') + longest.substr(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(FitsUnixSocketAddress(c.path));
    const auto a = UnixSocketAddress(c.path);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->addr.sun_family, AF_UNIX);
    EXPECT_EQ(a->len, offsetof(sockaddr_un, sun_path) + c.sunPath.size() + (c.terminated ? 1 : 0));
    EXPECT_EQ(std::string(a->addr.sun_path, c.sunPath.size()), c.sunPath);
    if (c.terminated) {
      EXPECT_EQ(a->addr.sun_path[c.sunPath.size()], '\0');
    }
  }
  for (const std::string& path : {"/" + longest, "@" + longest}) {
    SCOPED_TRACE(path.substr(0, 1));
    EXPECT_FALSE(FitsUnixSocketAddress(path));
    const auto a = UnixSocketAddress(path);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Text(), "path too long");
    EXPECT_EQ(a.error().Code(), ENAMETOOLONG);
  }
}

// A datagram sent to `to` arrives at a socket bound to `at`, and the peer of a connection is this
// process.
TEST(UnixSocketAddress, TheKernelTakesBothFormsAndNamesThePeer) {
  auto dir = TempDir::Make("vmkiln-socket-test-");
  ASSERT_TRUE(dir) << dir.error().Text();
  const std::string name = "@vmkiln-socket-test-" + std::to_string(::getpid());
  for (const std::string& path : {dir->Path() + "/s", name}) {
    SCOPED_TRACE(path);
    const auto at = UnixSocketAddress(path);
    ASSERT_TRUE(at);
    Fd server(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)), client(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(server.Get(), at->Get(), at->len), 0) << std::strerror(errno);
    ASSERT_EQ(::sendto(client.Get(), "hi", 2, 0, at->Get(), at->len), 2) << std::strerror(errno);
    char got[8];
    ASSERT_EQ(::recv(server.Get(), got, sizeof got, 0), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
  }

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd one(pair[0]), other(pair[1]);
  const auto peer = PeerOf(one.Get());
  ASSERT_TRUE(peer) << peer.error().Text();
  EXPECT_EQ(peer->uid, ::getuid());
  EXPECT_EQ(peer->pid, ::getpid());
  // Not a socket: the kernel's reason, errno kept for the callers' own wording.
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  Fd reader(pipeEnds[0]), writer(pipeEnds[1]);
  const auto none = PeerOf(reader.Get());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "getsockopt SO_PEERCRED: socket operation on non-socket");
  EXPECT_EQ(none.error().Code(), ENOTSOCK);
}

}  // namespace
}  // namespace vmkiln::base
