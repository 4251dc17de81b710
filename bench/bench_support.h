#pragma once
// Building blocks of the benchmark suite (bench/suite.cpp): samples and the results table,
// processes and what /proc tells about them, a bare QMP client, and a health-check responder on
// loopback. Header-only, because every bench/NAME.cpp becomes a program of its own.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/process.h"

namespace vmkiln::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Run before the suite gives up, so that nothing it started outlives it.
inline std::function<void()>& OnDie() {
  static std::function<void()> f;
  return f;
}

[[noreturn]] inline void Die(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  if (auto& f = OnDie()) {
    auto once = std::move(f);
    f = nullptr;
    once();
  }
  std::exit(1);
}

inline double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 1 || n > 100000) Die(std::string(name) + " must be a whole number from 1 on");
  return static_cast<int>(n);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) Die("cannot write " + path);
}

inline void ReplaceAll(std::string& text, const std::string& key, const std::string& value) {
  for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size()) text.replace(at, key.size(), value);
}

// ---------------------------------------------------------------------------------------------
// Samples and the table.

struct Samples {
  std::vector<double> v;
  void Add(double x) { v.push_back(x); }
  bool Empty() const { return v.empty(); }
  // The median (the mean of the two middle values for an even count).
  double Median() const {
    auto s = v;
    std::sort(s.begin(), s.end());
    const size_t n = s.size();
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  // The 90th percentile by nearest rank: the smallest value with at least 90% of all at or below it.
  double P90() const {
    auto s = v;
    std::sort(s.begin(), s.end());
    const size_t rank = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(s.size())));
    return s[std::max<size_t>(rank, 1) - 1];
  }
};

class Table {
 public:
  // A section: its title and what A and B stand for in it.
  void Section(std::string title, std::string a, std::string b) {
    rows.push_back({std::move(title), std::move(a), std::move(b), {}, {}, true});
  }
  // A row; a B side left empty prints as "-".
  void Row(std::string what, std::string unit, const Samples& a, const Samples& b = {}) {
    rows.push_back({std::move(what), std::move(unit), "", a, b, false});
  }
  // A line of text under the current section.
  void Note(std::string text) { rows.push_back({std::move(text), "", "", {}, {}, false, true}); }

  void Print(std::FILE* out) const {
    const std::string rule(107, '-');
    std::fprintf(out, "%-48s %-4s %4s %9s %9s %9s %9s %7s\n", "metric", "unit", "n", "A median", "A p90", "B median",
                 "B p90", "A/B");
    std::fprintf(out, "%s\n", rule.c_str());
    for (const auto& r : rows) {
      if (r.isSection) {
        std::fprintf(out, "%s\n    A: %s\n    B: %s\n", r.what.c_str(), r.unit.c_str(), r.b.c_str());
        continue;
      }
      if (r.isNote) {
        std::fprintf(out, "    %s\n", r.what.c_str());
        continue;
      }
      const bool hasB = !r.sb.Empty();
      std::string n = std::to_string(r.sa.v.size());
      if (hasB && r.sb.v.size() != r.sa.v.size()) n += "/" + std::to_string(r.sb.v.size());
      std::fprintf(out, "  %-46s %-4s %4s %9s %9s %9s %9s %7s\n", r.what.c_str(), r.unit.c_str(), n.c_str(),
                   num(r.sa.Median()).c_str(), num(r.sa.P90()).c_str(), hasB ? num(r.sb.Median()).c_str() : "-",
                   hasB ? num(r.sb.P90()).c_str() : "-", hasB ? ratio(r.sa.Median(), r.sb.Median()).c_str() : "-");
    }
    std::fprintf(out, "%s\n", rule.c_str());
  }

 private:
  struct Entry {
    std::string what, unit, b;
    Samples sa, sb;
    bool isSection = false;
    bool isNote = false;
  };
  static std::string num(double v) {
    char buf[32];
    const double a = std::fabs(v);
    std::snprintf(buf, sizeof buf, a >= 1000 ? "%.0f" : a >= 100 ? "%.1f" : a >= 10 ? "%.2f" : "%.3f", v);
    return buf;
  }
  static std::string ratio(double a, double b) {
    if (b == 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", a / b);
    return buf;
  }
  std::vector<Entry> rows;
};

// ---------------------------------------------------------------------------------------------
// Processes.

// Every process the suite starts, so that a failure can end them all.
inline std::vector<std::shared_ptr<base::Process>>& Started() {
  static std::vector<std::shared_ptr<base::Process>> all;
  return all;
}

// Starts `argv` with standard output and standard error appended to `log`; stdin is the null device.
inline std::shared_ptr<base::Process> Start(const std::vector<std::string>& argv, const std::string& log,
                                            int stdoutFd = -1) {
  base::Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!out) Die("open " + log + ": " + std::strerror(errno));
  base::ProcessSpec launch;
  launch.program = argv.at(0);
  launch.args.assign(argv.begin() + 1, argv.end());
  launch.stdoutFd = stdoutFd >= 0 ? stdoutFd : out.Get();
  launch.stderrFd = out.Get();
  auto p = base::Process::Start(launch);
  if (!p) Die("start " + argv[0] + ": " + p.error().Text());
  auto& all = Started();
  std::erase_if(all, [](const auto& q) { return q->Reaped().has_value(); });
  all.push_back(*p);
  return *p;
}

// Runs `argv` to its end; dies unless it succeeds.
inline void Run(const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
  auto st = Start(argv, log)->Wait();
  if (!st || !st->Success()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    Die(cmd + "failed" + (log == "/dev/null" ? "" : "; see " + log));
  }
}

inline std::string Proc(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// A process's resident set (VmRSS), its private dirty memory (smaps_rollup) and its thread count.
struct Memory {
  double rssKb = -1, privateDirtyKb = -1, threads = -1;
};

// The number after `key` at the start of a line of `text`; -1 when there is none.
inline double FieldKb(const std::string& text, const std::string& key) {
  size_t at = 0;
  if (text.rfind(key, 0) == 0)
    at = key.size();
  else if ((at = text.find("\n" + key)) != std::string::npos)
    at += 1 + key.size();
  else
    return -1;
  return std::strtod(text.c_str() + at, nullptr);
}

inline Memory MemoryOf(pid_t pid) {
  Memory m;
  const std::string status = ReadFile(Proc(pid, "status"));
  m.rssKb = FieldKb(status, "VmRSS:");
  m.threads = FieldKb(status, "Threads:");
  m.privateDirtyKb = FieldKb(ReadFile(Proc(pid, "smaps_rollup")), "Private_Dirty:");
  if (m.rssKb < 0 || m.privateDirtyKb < 0 || m.threads < 0) Die("no memory figures for pid " + std::to_string(pid));
  return m;
}

// The children of every thread of `pid`.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(Proc(pid, "task"), ec)) {
    std::istringstream in(ReadFile(t.path() / "children"));
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

inline std::vector<std::string> CmdlineOf(pid_t pid) {
  const std::string raw = ReadFile(Proc(pid, "cmdline"));
  std::vector<std::string> out;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The QEMU a launcher has started, once it runs QEMU's program; -1 before.
inline pid_t QemuOf(pid_t launcher) {
  for (pid_t c : ChildrenOf(launcher)) {
    std::error_code ec;
    if (fs::read_symlink(Proc(c, "exe"), ec).filename().string().starts_with("qemu-system")) return c;
  }
  return -1;
}

// Launchers started by StartLauncher, by pid: the notification socket each reports on, and
// whether it has said READY=1.
struct Notified {
  base::Fd socket;
  bool ready = false;
};
inline std::map<pid_t, Notified>& NotifiedLaunchers() {
  static std::map<pid_t, Notified> all;
  return all;
}

// Starts the launcher `argv` as Start does, with a NOTIFY_SOCKET of its own in the abstract
// namespace.
inline std::shared_ptr<base::Process> StartLauncher(const std::vector<std::string>& argv, const std::string& log) {
  static int count = 0;
  const std::string name = "vmkiln-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
  base::Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  if (!sock || ::bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0)
    Die(std::string("notify socket: ") + std::strerror(errno));
  ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  auto p = Start(argv, log);
  ::unsetenv("NOTIFY_SOCKET");
  NotifiedLaunchers()[p->Pid()] = Notified{std::move(sock)};
  return p;
}

// Whether the launcher has said that its guest runs (READY=1): QEMU runs and QMP is negotiated.
inline bool LauncherReady(pid_t pid) {
  auto it = NotifiedLaunchers().find(pid);
  if (it == NotifiedLaunchers().end()) return false;
  Notified& n = it->second;
  char buf[256];
  for (ssize_t k; !n.ready && (k = ::recv(n.socket.Get(), buf, sizeof buf, 0)) > 0;)
    n.ready = std::string_view(buf, static_cast<size_t>(k)) == "READY=1";
  return n.ready;
}

inline bool IsZombieOrGone(pid_t pid) {
  const std::string stat = ReadFile(Proc(pid, "stat"));
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// A process descriptor for any process; readable once it has ended.
inline base::Fd PidfdOf(pid_t pid) {
  base::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) Die("pidfd_open " + std::to_string(pid) + ": " + std::strerror(errno));
  return fd;
}

// ---------------------------------------------------------------------------------------------
// A bare QMP client.

class QmpClient {
 public:
  // Connects (retrying every millisecond until `deadline`, or once only), reads the greeting and
  // negotiates.
  bool Open(const std::string& socket, Clock::time_point deadline, bool retry = true) {
    if (!Connect(socket, deadline, retry)) return false;
    if (Line(deadline).find("\"QMP\"") == std::string::npos) return false;
    return Command("{\"execute\":\"qmp_capabilities\"}", deadline).find("\"return\"") != std::string::npos;
  }

  // Only the connect, for a peer of lines that does not speak QMP (the tiny guest's commands).
  bool Connect(const std::string& socket, Clock::time_point deadline, bool retry = true) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    for (;;) {
      base::Fd attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(attempt.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fd = std::move(attempt);
        break;
      }
      if (!retry || Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  bool Send(const std::string& json) {
    const std::string msg = json + "\n";
    return fd && ::write(fd.Get(), msg.data(), msg.size()) == static_cast<ssize_t>(msg.size());
  }

  // Sends a command and returns its reply line ("" on failure); events meanwhile are kept.
  std::string Command(const std::string& json, Clock::time_point deadline) {
    if (!Send(json)) return "";
    for (;;) {
      std::string l = Line(deadline);
      if (l.empty() || l.find("\"event\"") == std::string::npos) return l;
      events.push_back(l);
    }
  }

  // Waits for an event of that name; true when it came.
  bool WaitEvent(const std::string& name, Clock::time_point deadline) {
    const std::string needle = "\"event\": \"" + name + "\"";
    for (;;) {
      for (auto it = events.begin(); it != events.end(); ++it)
        if (it->find(needle) != std::string::npos) {
          events.erase(it);
          return true;
        }
      std::string l = Line(deadline);
      if (l.empty()) return false;
      if (l.find("\"event\"") != std::string::npos) events.push_back(l);
    }
  }

  // The next line the peer wrote, without its line feed; "" when none came by `deadline`.
  std::string Line(Clock::time_point deadline) {
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !fd) return "";
      pollfd p{fd.Get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
      if (n <= 0) return "";
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  base::Fd fd;
  std::string buf;
  std::vector<std::string> events;
};

// One attempt: connects, reads the greeting and negotiates; true once qmp_capabilities is answered.
inline bool MonitorAnswers(const std::string& socket) {
  QmpClient c;
  return c.Open(socket, Clock::now() + 10s, false);
}

// ---------------------------------------------------------------------------------------------
// A health-check endpoint on 127.0.0.1: answers every request with 200 and records its target and
// when it arrived.

class PingResponder {
 public:
  struct Hit {
    std::string method, target;
    Clock::time_point at;
  };

  PingResponder() {
    listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener.Get(), 16) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      Die(std::string("ping responder: ") + std::strerror(errno));
    port = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  PingResponder(const PingResponder&) = delete;
  PingResponder& operator=(const PingResponder&) = delete;

  int Port() const { return port; }
  std::vector<Hit> Hits() const {
    std::lock_guard lk(m);
    return hits;
  }
  void Clear() {
    std::lock_guard lk(m);
    hits.clear();
  }

 private:
  void serve() {
    for (;;) {
      base::Fd c(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::string req;
      char buf[4096];
      size_t head = std::string::npos;
      while ((head = req.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c.Get(), buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      if (head == std::string::npos) continue;
      Hit hit{req.substr(0, req.find(' ')), "", Clock::now()};
      const size_t t0 = req.find(' ') + 1;
      hit.target = req.substr(t0, req.find(' ', t0) - t0);
      // A body (the failure report's text) is read to its end before the answer.
      size_t want = 0;
      for (const char* key : {"\r\nContent-Length:", "\r\ncontent-length:"})
        if (auto at = req.find(key); at != std::string::npos && at < head) want = std::strtoul(req.c_str() + at + 17, nullptr, 10);
      while (req.size() < head + 4 + want) {
        ssize_t n = ::read(c.Get(), buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const std::string reply = hit.method == "HEAD" ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"
                                                     : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
      (void)!::write(c.Get(), reply.data(), reply.size());
      std::lock_guard lk(m);
      hits.push_back(std::move(hit));
    }
  }

  base::Fd listener;
  int port = 0;
  mutable std::mutex m;
  std::vector<Hit> hits;
};

}  // namespace vmkiln::bench
