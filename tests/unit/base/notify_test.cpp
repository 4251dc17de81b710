// Notifications to a service manager never hold the launcher, even when nobody reads them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "base/notify.h"

namespace vmkiln::base::notify {
namespace {

// Generous: a Send that waits for the reader never ends, one that does not ends at once.
constexpr auto kBound = std::chrono::seconds(60);

// A datagram socket bound to a name of its own in the abstract namespace, which nobody reads; its
// NOTIFY_SOCKET value.
std::string unreadSocket(Fd& sock) {
  const std::string name = "vmkiln-notify-test-" + std::to_string(::getpid());
  sock.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const int bufSize = 1024;  // the smallest the kernel takes
  EXPECT_EQ(::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize), 0);
  EXPECT_EQ(::bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0)
      << std::strerror(errno);
  return "@" + name;
}

// A child process sends `count` messages to `socket` and ends; its standard error. The test fails
// when the child has not ended within kBound (it is killed then).
std::string sendInChild(const std::string& socket, int count) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe2 failed";
  Fd reader(fds[0]), writer(fds[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(writer.Get(), 2);
    ::setenv("NOTIFY_SOCKET", socket.c_str(), 1);
    Init();
    for (int i = 0; i < count; ++i) Status("message " + std::to_string(i));
    ::_exit(0);
  }
  writer.Close();
  EXPECT_GT(pid, 0);
  if (pid <= 0) return "";
  std::string err;
  const auto until = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{reader.Get(), POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
      ADD_FAILURE() << "the sender never ended: Send waits for the reader";
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(reader.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return err;
}

TEST(Notify, MessagesNobodyReadsAreDroppedWithOneWarning) {
  Fd sock;
  const std::string name = unreadSocket(sock);
  ASSERT_TRUE(sock.Valid());
  const std::string err = sendInChild(name, 1000);
  EXPECT_EQ(err, "warning: notify: NOTIFY_SOCKET " + name + ": not read, messages dropped\n");

  // What the queue held came through, in order, from the first message on.
  char buf[256];
  const ssize_t n = ::recv(sock.Get(), buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "STATUS=message 0");
}

TEST(Notify, AReaderThatKeepsUpGetsEveryMessageWithoutWarning) {
  Fd sock;
  const std::string name = unreadSocket(sock);
  ASSERT_TRUE(sock.Valid());
  // Fewer than the queue holds (net.unix.max_dgram_qlen is 10 or more): none is dropped.
  const std::string err = sendInChild(name, 5);
  EXPECT_EQ(err, "");
  for (int i = 0; i < 5; ++i) {
    char buf[256];
    const ssize_t n = ::recv(sock.Get(), buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0) << i;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "STATUS=message " + std::to_string(i));
  }
}

}  // namespace
}  // namespace vmkiln::base::notify
