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
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class Peer {
 public:
  explicit Peer(std::string path) : path_(std::move(path)) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& path() const { return path_; }

  // Creates the socket file; with `listening` false it exists but refuses connections.
  void bind(bool listening = true) {
    lsn_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(lsn_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    if (listening) {
      ASSERT_EQ(::listen(lsn_.Get(), 8), 0);
    }
  }

  void accept() {
    pollfd p{lsn_.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, ms(kPatience)), 1) << "nobody connected";
    conn_.Reset(::accept4(lsn_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn_.Valid());
  }

  void write(const std::string& raw) {
    size_t off = 0;
    while (off < raw.size()) {
      ssize_t n = ::send(conn_.Get(), raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      off += static_cast<size_t>(n);
    }
  }
  void send(const json& msg) { write(msg.dump() + "\n"); }

  // The next line the client wrote, without its line feed; nullopt at end of stream.
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{conn_.Get(), POLLIN, 0};
      if (::poll(&p, 1, ms(kPatience)) != 1) {
        ADD_FAILURE() << "no line from the client";
        return std::nullopt;
      }
      char chunk[4096];
      ssize_t n = ::read(conn_.Get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Whether a line can be read without waiting for the client.
  bool line_ready() {
    if (buf_.find('\n') != std::string::npos) return true;
    pollfd p{conn_.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  // The next command, decoded; a null value when none could be read.
  json read_command() {
    auto line = read_line();
    if (!line) return nullptr;
    return json::parse(*line);
  }

  void greet(json caps = json::array({"oob"})) {
    send({{"QMP",
           {{"version", {{"qemu", {{"micro", 2}, {"minor", 0}, {"major", 10}}}, {"package", ""}}},
            {"capabilities", caps}}}});
  }

  // Reads the capabilities command and accepts it.
  void accept_capabilities() {
    json cmd = read_command();
    ASSERT_EQ(cmd.value("execute", ""), "qmp_capabilities");
    send({{"return", json::object()}, {"id", cmd["id"]}});
  }

  void hangup() {
    ::shutdown(conn_.Get(), SHUT_RDWR);
  }

 private:
  static int ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

  std::string path_;
  base::Fd lsn_;
  base::Fd conn_;
  std::string buf_;
};

// A connected client and its peer, after a successful handshake. Background errors collect in
// a buffered channel, so none is lost while the test looks elsewhere.
struct Session {
  TempDir dir;
  Peer peer{dir.file("q.sock")};
  std::shared_ptr<ErrorChannel> errs = std::make_shared<ErrorChannel>(64);
  std::shared_ptr<BlockJobs> jobs = BlockJobs::Create();
  std::shared_ptr<QMP> q;

  explicit Session(Duration timeout = 10s, bool with_errs = true) {
    if (!with_errs) errs.reset();
    peer.bind();
    std::thread qemu([&] {
      peer.accept();
      peer.greet();
      peer.accept_capabilities();
    });
    auto r = QMP::New(peer.path(), errs, timeout, jobs->Listeners());
    qemu.join();
    if (!r) ADD_FAILURE() << r.error().Text();
    else q = *r;
  }
  ~Session() { (void)Close(q); }

  // The next background error, or nullopt when none comes within the patience.
  std::optional<base::Error> next_error(std::chrono::milliseconds wait = kPatience) {
    return errs->ReceiveUntil(base::Clock::now() + wait);
  }
};

}  // namespace vmkiln::qmp::test
