#pragma once
// A scripted QMP peer: the QEMU side of a monitor connection, driven line by line by a test.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/error.h"
#include "base/fd.h"
#include "qmp/drive_backup.h"
#include "qmp/qmp.h"

namespace vmkiln::qmp::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Generous: only reached when something is broken.
constexpr auto kPatience = std::chrono::seconds(30);

// A private directory under /tmp, short enough for socket paths, removed with its contents.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qmpXXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  const std::string& Path() const { return path; }
  std::string File(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

class Peer {
 public:
  explicit Peer(std::string socketPath) : path(std::move(socketPath)) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& Path() const { return path; }

  // Creates the socket file; with `listening` false it exists but refuses connections.
  void Bind(bool listening = true) {
    lsn.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(lsn.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    if (listening) {
      ASSERT_EQ(::listen(lsn.Get(), 8), 0);
    }
  }

  void Accept() {
    pollfd p{lsn.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, ms(kPatience)), 1) << "nobody connected";
    conn.Reset(::accept4(lsn.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn.Valid());
  }

  // Accepts a connection when one comes within `wait`; false otherwise.
  bool TryAccept(std::chrono::milliseconds wait) {
    pollfd p{lsn.Get(), POLLIN, 0};
    if (::poll(&p, 1, ms(wait)) != 1) return false;
    conn.Reset(::accept4(lsn.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    return conn.Valid();
  }

  void Write(const std::string& raw) {
    size_t off = 0;
    while (off < raw.size()) {
      ssize_t n = ::send(conn.Get(), raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      off += static_cast<size_t>(n);
    }
  }
  void Send(const json& msg) { Write(msg.dump() + "\n"); }

  // The next line the client wrote, without its line feed; nullopt at end of stream.
  std::optional<std::string> ReadLine() {
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      pollfd p{conn.Get(), POLLIN, 0};
      if (::poll(&p, 1, ms(kPatience)) != 1) {
        ADD_FAILURE() << "no line from the client";
        return std::nullopt;
      }
      char chunk[4096];
      ssize_t n = ::read(conn.Get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  // Whether a line can be read without waiting for the client.
  bool LineReady() {
    if (buf.find('\n') != std::string::npos) return true;
    pollfd p{conn.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  // The next command, decoded; a null value when none could be read.
  json ReadCommand() {
    auto line = ReadLine();
    if (!line) return nullptr;
    return json::parse(*line);
  }

  void Greet(json caps = json::array({"oob"})) {
    Send({{"QMP",
           {{"version", {{"qemu", {{"micro", 2}, {"minor", 0}, {"major", 10}}}, {"package", ""}}},
            {"capabilities", caps}}}});
  }

  // Reads the capabilities command and accepts it.
  void AcceptCapabilities() {
    json cmd = ReadCommand();
    ASSERT_EQ(cmd.value("execute", ""), "qmp_capabilities");
    Send({{"return", json::object()}, {"id", cmd["id"]}});
  }

  void Hangup() {
    ::shutdown(conn.Get(), SHUT_RDWR);
  }

 private:
  static int ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

  std::string path;
  base::Fd lsn;
  base::Fd conn;
  std::string buf;
};

// A connected client and its peer, after a successful handshake. Background errors collect in
// a buffered channel, so none is lost while the test looks elsewhere.
struct Session {
  TempDir dir;
  Peer peer{dir.File("q.sock")};
  std::shared_ptr<ErrorChannel> errs = std::make_shared<ErrorChannel>(64);
  std::shared_ptr<BlockJobs> jobs = BlockJobs::Create();
  std::shared_ptr<QMP> q;

  explicit Session(Duration timeout = 10s, bool withErrs = true) {
    if (!withErrs) errs.reset();
    peer.Bind();
    std::thread qemu([&] {
      peer.Accept();
      peer.Greet();
      peer.AcceptCapabilities();
    });
    auto r = QMP::New(peer.Path(), {::getpid()}, errs, timeout, jobs->Listeners());
    qemu.join();
    if (!r) ADD_FAILURE() << r.error().Text();
    else q = *r;
  }
  ~Session() { (void)Close(q); }

  // The next background error, or nullopt when none comes within the patience.
  std::optional<base::Error> NextError(std::chrono::milliseconds wait = kPatience) {
    return errs->ReceiveUntil(base::Clock::now() + wait);
  }
};

}  // namespace vmkiln::qmp::test
