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
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fd.h"
#include "base/loop.h"
#include "qmp/drive_backup.h"
#include "qmp/qmp.h"
#include "support/loop.h"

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

// Runs `task` against `rival`: true when the rival's flag was set first and `task` was cancelled.
template <class T>
base::loop::Task<bool> LosesTo(base::loop::Task<T> task, base::loop::Flag& rival) {
  using namespace asio::experimental::awaitable_operators;
  const auto first = co_await (std::move(task) || rival.Wait());
  co_return first.index() == 1;
}

// A connected client and its peer, after a successful handshake. The loop runs on the test's
// thread; background problems collect in `warnings`, in the order they were reported.
struct Session {
  vmkiln::test::Loop loop;  // first in, last out: the client's timers and socket belong to it
  TempDir dir;
  Peer peer{dir.File("q.sock")};
  std::vector<base::Error> warnings;
  std::shared_ptr<BlockJobs> jobs = BlockJobs::Create();
  std::shared_ptr<QMP> q;

  explicit Session(Duration timeout = 10s, bool withWarn = true) {
    peer.Bind();
    std::thread qemu([&] {
      peer.Accept();
      peer.Greet();
      peer.AcceptCapabilities();
    });
    Warn warn;
    if (withWarn) warn = [this](const base::Error& e) { warnings.push_back(e); };
    std::vector<Listener> listeners;
    for (const auto event : BlockJobs::kEvents)
      listeners.push_back({std::string(event), [jobs = jobs](QMP&, const EventData& e) { return jobs->blockStatusHandler(e); }});
    auto r = loop.Run(QMP::Connect(peer.Path(), {::getpid()}, timeout, std::move(warn), std::move(listeners)));
    qemu.join();
    if (!r) ADD_FAILURE() << r.error().Text();
    else q = *r;
  }
  ~Session() {
    if (q) q->Close();
    q.reset();
    loop.Drain();
  }

  // Runs `script` as QEMU's side, on a thread of its own, while the loop runs `task`; returns the
  // task's result once both have ended.
  template <class T, class Script>
  T WithPeer(Script script, base::loop::Task<T> task) {
    std::thread qemu([&] { script(peer); });
    struct Join {
      std::thread& t;
      ~Join() { t.join(); }
    } join{qemu};
    return loop.Run(std::move(task));
  }

  // The texts of the warnings so far.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& w : warnings) out.push_back(w.Text());
    return out;
  }
};

}  // namespace vmkiln::qmp::test
