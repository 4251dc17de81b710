#include "cli/guests.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/deadline.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/thread.h"
#include "base/socket.h"
#include "control/control.h"
#include "definition/definition.h"
#include "definition/names.h"
#include "host/host.h"
#include "host/lock.h"
#include "host/record.h"
#include "host/tap_device.h"

namespace vmkiln::cli {
namespace {

using nlohmann::json;
namespace key = control::key;

// The byte that detaches --console from the guest's console: Ctrl-], as the peers have it.
constexpr char kDetach = '\x1d';

// A status is answered within moments; QEMU's own answers are bounded by the guest's qmp-timeout.
constexpr int kStatusWaitMs = 60'000;

void printFlushed(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int fail(std::string_view text) {
  base::log::PrintStamped(text);
  return 1;
}

std::string dump(const json& j) { return base::DumpJsonReplacing(j); }

// A connection to a launcher's control socket, and the launcher serving it.
struct Connection {
  base::Fd fd;
  pid_t launcher = 0;
  std::string path;
  std::string guest;
};

enum class Unreached { none, refused, error };

// A socket of the control socket's kind whose connect and writes give up after kAnswerWait: a
// launcher that does not accept is not waited for without end, even when its backlog is full.
base::Fd controlSocket(int flags = 0) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  const timeval limit{control::kAnswerWait.count(), 0};
  if (fd) (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// Connects to the control socket of `rundir`; `why` says why not: no socket or nobody listening
// (refused), or anything else (error, in the result's error).
base::Result<Connection> connectTo(const std::string& name, const std::string& rundir, Unreached& why) {
  Connection c;
  c.guest = name;
  c.path = definition::ControlSocketPath(rundir);
  why = Unreached::error;
  const auto addr = base::UnixSocketAddress(c.path);
  if (!addr) return base::Fail(base::Error::Wrap("control socket " + c.path, addr.error()));
  c.fd = controlSocket();
  if (!c.fd) return base::Fail(base::SysError("socket", c.path));
  if (::connect(c.fd.Get(), addr->Get(), addr->len) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) why = Unreached::refused;
    return base::Fail(base::SysError("connect", c.path));
  }
  // Only root's launcher is believed (the run directory is root's as well).
  const auto peer = TRY(base::PeerOf(c.fd.Get(), "control socket"));
  if (peer.uid != 0) return base::Fail(fmt::format("control socket {}: served by uid {}, not root", c.path, peer.uid));
  c.launcher = peer.pid;
  why = Unreached::none;
  return c;
}

// Waits at most `limit` for one of `fds` to have something to read (or to be closed); false when
// none has. A negative descriptor is left out.
bool readableWithin(std::vector<int> fds, base::Duration limit) {
  const auto deadline = base::DeadlineAfter(limit);
  std::vector<pollfd> p;
  for (const int fd : fds) p.push_back({fd, POLLIN, 0});
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
    const int r = ::poll(p.data(), p.size(), static_cast<int>(std::max<long long>(left, 0)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Whether the launcher behind `c`, silent on it for kAnswerWait, still serves its socket: it refuses
// the probe of a second connection (or speaks on `c`) within kAnswerWait. A probe that cannot even
// connect leaves the answer to `c` alone: a launcher that has closed its socket is ending, and its
// end closes `c` as well.
bool launcherAnswers(const Connection& c) {
  const auto addr = base::UnixSocketAddress(c.path);
  base::Fd probe = controlSocket(SOCK_NONBLOCK);
  if (!addr || !probe || ::connect(probe.Get(), addr->Get(), addr->len) != 0 ||
      ::send(probe.Get(), control::kProbeLine.data(), control::kProbeLine.size(), MSG_NOSIGNAL) < 0)
    probe.Close();
  return readableWithin({c.fd.Get(), probe ? probe.Get() : -1}, control::kAnswerWait);
}

// Reads the replies to one request, handing each line to `line`, until the last one (the one with
// "ok"), which is returned. `waitMs` bounds each wait for the next line (-1: none). Whatever it is,
// a launcher that does not answer within kAnswerWait (launcherAnswers) is an error, with
// `notAnswering` set. The bytes read are looked at once: a long reply costs no more than its size.
base::Result<json> replies(Connection& c, int waitMs, const std::function<void(const std::string&, const json&)>& line,
                           bool* notAnswering = nullptr) {
  std::string buf;
  size_t start = 0;    // where the first unfinished line starts
  size_t scanned = 0;  // up to where there is no line feed
  char chunk[65536];
  const auto silence = std::chrono::milliseconds(control::kAnswerWait);
  for (;;) {
    for (size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos;) {
      const std::string text = buf.substr(start, nl - start);
      start = scanned = nl + 1;
      const json j = base::ParseJson(text);
      if (!j.is_object()) return base::Fail("control socket " + c.path + ": a reply that is not a JSON object");
      if (line) line(text, j);
      if (j.contains("ok")) return j;
    }
    scanned = buf.size();
    if (start > 0 && start * 2 >= buf.size()) {
      buf.erase(0, start);
      scanned -= start;
      start = 0;
    }
    // Silent for `waitMs`: no answer. Silent for kAnswerWait: the launcher must still answer a probe.
    for (std::chrono::milliseconds waited{0};;) {
      const auto step = waitMs < 0 ? silence : std::min(silence, std::chrono::milliseconds(waitMs) - waited);
      if (readableWithin({c.fd.Get()}, step)) break;
      waited += step;
      if (waitMs >= 0 && waited.count() >= waitMs) return base::Fail("control socket " + c.path + ": no answer from the launcher");
      if (!launcherAnswers(c)) {
        if (notAnswering) *notAnswering = true;
        return base::Fail(fmt::format("vm: guest {}: the launcher (pid {}) did not answer within {} s", c.guest, c.launcher,
                                      control::kAnswerWait.count()));
      }
    }
    const ssize_t n = ::read(c.fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SysError("read", c.path));
    if (n == 0) return base::Fail("control socket " + c.path + ": the launcher ended the connection without an answer");
    buf.append(chunk, static_cast<size_t>(n));
  }
}

base::Result<json> ask(Connection& c, const control::Request& request, int waitMs,
                       const std::function<void(const std::string&, const json&)>& line = nullptr,
                       bool* notAnswering = nullptr) {
  TRY(base::WriteAll(c.fd.Get(), control::RequestLine(request), c.path));
  return replies(c, waitMs, line, notAnswering);
}

std::string text(const json& j, const char* k) {
  const auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The status of a guest whose launcher does not answer, from its run directory alone.
control::GuestStatus offlineStatus(const std::string& name, const std::string& rundir) {
  using control::State;
  control::GuestStatus s;
  s.name = name;
  const auto holder = host::GuestLock::Holder(rundir);
  const auto record = host::LoadRecord(rundir);
  struct stat st {};
  const bool socketLeft = ::lstat(definition::ControlSocketPath(rundir).c_str(), &st) == 0;
  const host::HostRecord* r = record && *record ? &**record : nullptr;
  if (holder) {
    // Its launcher prepares the host (no socket yet) or releases it (the socket closed).
    s.state = socketLeft ? State::stopping : State::starting;
    s.launcher = *holder;
  } else if ((r && !r->Empty()) || socketLeft) {
    s.state = State::left;
    if (r && r->launcher > 0) s.launcher = r->launcher;
  } else {
    s.state = State::stopped;
  }
  // The recorded QEMU, or, when its launcher was killed before it recorded the pid, one looked for
  // as a start looks for it.
  s.qemu = host::QemuOf(name, record);
  if (r)
    if (const auto it = r->resources.find(std::string(host::TapDevice::kKind)); it != r->resources.end())
      for (const auto& t : it->second)
        if (auto tap = host::TapDevice::NameOf(t); !tap.empty()) s.taps.push_back(tap);
  s.lastBackup = control::LoadLastBackup(rundir);
  if (const std::string log = definition::ConsoleLogPath(name); ::lstat(log.c_str(), &st) == 0) s.consoleLog = log;
  return s;
}

// The status of the guest `name`: its launcher's answer, or what its run directory says. A launcher
// that does not answer is an error, or, with `notAnsweringRow`, what the run directory says with
// the state "not answering" and the launcher's pid.
base::Result<json> statusOf(const std::string& name, bool notAnsweringRow = false) {
  const std::string rundir = definition::RunDir(name);
  struct stat st {};
  if (::lstat(rundir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Fail(fmt::format("vm: no guest {} on this host (no run directory {})", name, rundir));
  Unreached why;
  auto c = connectTo(name, rundir, why);
  if (!c) {
    if (why == Unreached::refused) return offlineStatus(name, rundir).Json();
    return base::Fail(c.error());
  }
  bool notAnswering = false;
  control::Request request;
  request.command = control::Command::status;
  const auto answer = ask(*c, request, kStatusWaitMs, nullptr, &notAnswering);
  if (!answer && notAnswering && notAnsweringRow) {
    control::GuestStatus s = offlineStatus(name, rundir);
    s.state = control::State::notAnswering;
    s.launcher = c->launcher;
    return s.Json();
  }
  const json reply = TRY(answer);
  if (!reply.value("ok", false)) return base::Fail(text(reply, "error"));
  const auto it = reply.find("status");
  if (it == reply.end() || !it->is_object()) return base::Fail("control socket " + c->path + ": a status reply without a status");
  return *it;
}

std::string pidText(const json& j) { return j.is_number_integer() ? std::to_string(j.get<int64_t>()) : "-"; }

std::string stateText(const json& s) {
  std::string state = text(s, key::kState);
  if (state == control::Shown(control::State::left) && s.contains(key::kLauncher) && s[key::kLauncher].is_number_integer())
    state += fmt::format(" (pid {})", s[key::kLauncher].get<int64_t>());
  return state;
}

std::string uptimeText(const json& s) {
  const auto it = s.find(key::kUptime);
  return it != s.end() && it->is_number_integer() ? control::Span(it->get<int64_t>()) : "-";
}

std::string tapsText(const json& s, std::string_view sep) {
  std::string t;
  if (const auto it = s.find(key::kTaps); it != s.end() && it->is_array())
    for (const auto& tap : *it)
      if (tap.is_string()) t += (t.empty() ? "" : std::string(sep)) + tap.get<std::string>();
  return t.empty() ? "-" : t;
}

std::optional<control::LastBackup> lastBackupOf(const json& s) {
  const auto it = s.find(key::kLastBackup);
  if (it == s.end()) return std::nullopt;
  return control::LastBackup::FromJson(*it);
}

std::string lastBackupText(const json& s) {
  const auto b = lastBackupOf(s);
  if (!b) return "-";
  std::string kind = b->kind;
  if (b->quiesced) kind += kind.empty() ? "quiesced" : ", quiesced";
  if (!kind.empty()) kind = " (" + kind + ")";
  return control::LocalTime(b->time) + (b->ok ? " ok" + kind : " failed" + kind + ": " + b->error);
}

// Where each drive's chain stands, one line each: its id, its full backup and the increments since.
std::vector<std::string> chainLines(const json& s) {
  std::vector<std::string> lines;
  const auto b = lastBackupOf(s);
  if (!b) return lines;
  for (const auto& d : b->drives) {
    if (d.chain.empty()) continue;
    std::string line = fmt::format("drive {}: chain {}: full {}", d.drive, d.chain, control::LocalTime(d.fullTime));
    if (d.seq > 0)
      line += fmt::format(", {} increment{} since, the last {}", d.seq, d.seq == 1 ? "" : "s", control::LocalTime(d.time));
    else if (!d.reason.empty())
      line += " (" + d.reason + ")";
    lines.push_back(std::move(line));
  }
  return lines;
}

// The chains as a --list column: DRIVE:CHAIN+INCREMENTS for each drive that has one.
std::string chainsText(const json& s) {
  std::string t;
  if (const auto b = lastBackupOf(s))
    for (const auto& d : b->drives)
      if (!d.chain.empty()) t += fmt::format("{}{}:{}+{}", t.empty() ? "" : ",", d.drive, d.chain, d.seq);
  return t.empty() ? "-" : t;
}

std::string statusText(const json& s) {
  std::string t = fmt::format("name: {}\nstate: {}\nlauncher: {}\n", text(s, key::kName), stateText(s),
                              s.contains(key::kState) && text(s, key::kState) == control::Shown(control::State::left)
                                  ? std::string("-")
                                  : pidText(s.value(key::kLauncher, json())));
  std::string qemu = pidText(s.value(key::kQemu, json()));
  if (const std::string q = text(s, key::kQemuStatus); !q.empty()) qemu += " (" + q + ")";
  t += fmt::format("qemu: {}\nuptime: {}\ntaps: {}\n", qemu, uptimeText(s), tapsText(s, " "));
  if (const auto b = s.find(key::kBackup); b != s.end() && b->is_object()) {
    std::string line = fmt::format("backup: drive {} of {}", b->value("drive", 0), b->value("drives", 0));
    const int64_t len = b->value("len", int64_t{0}), offset = b->value("offset", int64_t{0});
    if (len > 0) line += fmt::format(", {}% copied", offset * 100 / len);
    t += line + "\n";
  }
  if (const auto a = s.find(key::kGuestAgent); a != s.end() && a->is_object()) {
    std::string line = a->value("open", false) ? "running" : "not running in the guest (its port is closed)";
    if (const auto fs = a->find("filesystems"); fs != a->end() && fs->is_string()) line += ", filesystems " + fs->get<std::string>();
    if (const auto addrs = a->find("addresses"); addrs != a->end() && addrs->is_array() && !addrs->empty()) {
      line += ", addresses";
      for (const auto& x : *addrs)
        if (x.is_string()) line += " " + x.get<std::string>();
    }
    t += "guest agent: " + line + "\n";
  }
  if (const std::string log = text(s, key::kConsoleLog); !log.empty()) t += "console log: " + log + "\n";
  t += fmt::format("last backup: {}\n", lastBackupText(s));
  for (const auto& line : chainLines(s)) t += "backup of " + line + "\n";
  if (const auto w = s.find(key::kWarnings); w != s.end() && w->is_array())
    for (const auto& line : *w)
      if (line.is_string()) t += "warning: " + line.get<std::string>() + "\n";
  return t;
}

// Every guest with a run directory on this host, by name.
std::vector<std::string> guestNames() {
  std::vector<std::string> names;
  const std::string parent(definition::kRunDirParent);
  DIR* d = ::opendir(parent.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::lstat((parent + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(n);
  }
  ::closedir(d);
  std::ranges::sort(names);
  return names;
}

std::string listText(const std::vector<json>& all) {
  std::vector<std::vector<std::string>> rows{{"NAME", "STATE", "LAUNCHER", "QEMU", "UPTIME", "TAPS", "CHAINS", "LAST BACKUP"}};
  for (const auto& s : all)
    rows.push_back({text(s, key::kName), stateText(s),
                    text(s, key::kState) == control::Shown(control::State::left) ? "-" : pidText(s.value(key::kLauncher, json())),
                    pidText(s.value(key::kQemu, json())), uptimeText(s), tapsText(s, ","), chainsText(s), lastBackupText(s)});
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  std::string t;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) line += i + 1 < r.size() ? fmt::format("{:<{}}  ", r[i], width[i]) : r[i];
    t += line + "\n";
  }
  return t;
}

int list(bool asJson) {
  // Asked all at once: a launcher that does not answer costs the list kAnswerWait or two, not that
  // much for each guest.
  const std::vector<std::string> names = guestNames();
  std::vector<base::Result<json>> statuses(names.size(), json());
  std::vector<std::function<void()>> asks;
  for (size_t i = 0; i < names.size(); ++i) asks.push_back([&, i] { statuses[i] = statusOf(names[i], true); });
  base::RunConcurrently(std::move(asks));
  std::vector<json> all;
  int status = 0;
  for (auto& s : statuses) {
    if (!s) {
      base::log::PrintStamped(s.error().Text());
      status = 1;
      continue;
    }
    all.push_back(std::move(*s));
  }
  printFlushed(asJson ? dump(json(all)) + "\n" : listText(all));
  return status;
}

int status(const std::string& name, bool asJson) {
  auto s = statusOf(name);
  if (!s) return fail(s.error().Text());
  printFlushed(asJson ? dump(*s) + "\n" : statusText(*s));
  return 0;
}

// --pids: the guest's launcher (the holder of its lock) and its QEMU (as a start looks for one),
// read from the host alone, so that they are known while the launcher does not answer (frozen,
// say) as well; none of either when the guest has no run directory.
int pids(const std::string& name, bool asJson) {
  const auto launcher = host::GuestLock::Holder(definition::RunDir(name));
  const auto qemu = host::QemuOf(name, host::LoadRecord(definition::RunDir(name)));
  const json l = launcher ? json(*launcher) : json(), q = qemu ? json(*qemu) : json();
  printFlushed(asJson ? dump(json{{key::kLauncher, l}, {key::kQemu, q}}) + "\n"
                      : fmt::format("launcher: {}\nqemu: {}\n", pidText(l), pidText(q)));
  return 0;
}

// Waits until the process whose descriptor `pidfd` was taken while it ran has ended; without a
// descriptor it returns at once.
void awaitEnd(const base::Fd& pidfd) {
  if (!pidfd) return;
  pollfd p{pidfd.Get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// --backup, --reset and --stop: a request the launcher must serve.
int act(const control::Request& request, const std::string& name, bool asJson) {
  const control::Command command = request.command;
  const std::string rundir = definition::RunDir(name);
  Unreached why;
  auto c = connectTo(name, rundir, why);
  if (!c) {
    if (why != Unreached::refused) return fail(c.error().Text());
    struct stat st {};
    if (::lstat(rundir.c_str(), &st) != 0) return fail(fmt::format("vm: no guest {} on this host (no run directory {})", name, rundir));
    const json s = offlineStatus(name, rundir).Json();
    return fail(fmt::format("vm: guest {} is {}: no launcher serves requests for it", name, stateText(s)));
  }
  // Taken while the launcher runs, so that its end is the end of that very process.
  // Without one (the launcher has ended already) there is nothing to wait for.
  base::Fd pidfd = base::OpenPidfd(c->launcher).value_or(base::Fd());
  auto reply = ask(*c, request, -1, [asJson](const std::string& line, const json& j) {
    if (asJson) {
      printFlushed(line + "\n");
      return;
    }
    if (const auto o = j.find("output"); o != j.end() && o->is_string())
      printFlushed(o->get<std::string>() + "\n");
  });
  if (!reply) return fail(reply.error().Text());
  if (!reply->value("ok", false)) return asJson ? 1 : fail(text(*reply, "error"));
  if (command == control::Command::stop) {
    // The release follows the power-off: done once the launcher has ended.
    c->fd.Close();
    awaitEnd(pidfd);
    if (!asJson) printFlushed(text(*reply, "ended") + "\n");
  }
  return 0;
}

// The terminal of standard input in raw mode while it lives: every byte typed goes on as it is
// (Ctrl-C and Ctrl-Z too), nothing is echoed; restored on every way out of its scope.
class RawTerminal {
 public:
  RawTerminal() {
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios raw = saved;
    ::cfmakeraw(&raw);
    active = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  termios saved{};
  bool active = false;
};

void say(std::string_view text, bool raw) {
  std::string line(text);
  line += raw ? "\r\n" : "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// What --console reads up to: the header of the launcher's answer, before the console's bytes.
constexpr size_t kMaxHeader = 4096;

// --console: the guest's console on this terminal (its history first, then what comes; what is
// typed goes to the guest while this client holds the input; Ctrl-] detaches), or, without a
// terminal, its output copied to standard output until the console ends. A stop signal ends it,
// the terminal restored, with 128 + the signal.
int attachConsole(const std::string& name, bool take) {
  const std::string rundir = definition::RunDir(name);
  Unreached why;
  auto c = connectTo(name, rundir, why);
  if (!c) {
    if (why != Unreached::refused) return fail(c.error().Text());
    return fail(fmt::format("vm: guest {} is {}: no launcher serves its console", name,
                            stateText(offlineStatus(name, rundir).Json())));
  }
  const bool terminal = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
  control::Request request;
  request.command = control::Command::console;
  request.input = terminal;
  request.take = take;
  if (auto wrote = base::WriteAll(c->fd.Get(), control::RequestLine(request), c->path); !wrote) return fail(wrote.error().Text());
  // The header line; whatever follows it is the console's.
  std::string buf;
  size_t nl;
  while ((nl = buf.find('\n')) == std::string::npos) {
    if (buf.size() > kMaxHeader) return fail("control socket " + c->path + ": an answer without its end");
    if (!readableWithin({c->fd.Get()}, std::chrono::milliseconds(control::kAnswerWait) * 2))
      return fail(fmt::format("vm: guest {}: the launcher (pid {}) did not answer within {} s", name, c->launcher,
                              control::kAnswerWait.count() * 2));
    char chunk[4096];
    const ssize_t n = ::read(c->fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("control socket " + c->path + ": the launcher ended the connection without an answer");
    buf.append(chunk, static_cast<size_t>(n));
  }
  const json header = base::ParseJson(buf.substr(0, nl));
  buf.erase(0, nl + 1);
  if (!header.is_object()) return fail("control socket " + c->path + ": a reply that is not a JSON object");
  if (!header.value("ok", false)) return fail(text(header, "error"));
  const json console = header.value("console", json::object());
  const bool input = console.is_object() && console.value("input", false);

  // A stop signal restores the terminal before the end: it is read, not left to its default.
  sigset_t stops;
  sigemptyset(&stops);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  auto sigfd = base::signals::Open(stops);
  int status = 0;
  {
    std::optional<RawTerminal> raw;
    if (terminal) {
      say(fmt::format("Connected to the console of {} (Ctrl-] detaches).", name), false);
      if (!input) {
        const json holder = console.value("holder", json());
        say(fmt::format("Its input is held by {}: this client only reads; vmkiln --console --take {} takes it over.",
                        holder.is_number_integer() ? "pid " + std::to_string(holder.get<int64_t>()) : "another client", name),
            false);
      }
      raw.emplace();
    }
    printFlushed(buf);
    std::vector<pollfd> fds = {{c->fd.Get(), POLLIN, 0},
                               {sigfd ? sigfd->Get() : -1, POLLIN, 0},
                               {terminal ? STDIN_FILENO : -1, POLLIN, 0}};
    std::string end = fmt::format("The console of {} has ended.", name);
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        end = base::SysError("poll", "").Text();
        status = 1;
        break;
      }
      char chunk[16384];
      if (fds[1].revents) {
        signalfd_siginfo si{};
        status = ::read(fds[1].fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si) ? 128 + static_cast<int>(si.ssi_signo) : 1;
        end.clear();
        break;
      }
      if (fds[0].revents) {
        const ssize_t n = ::read(c->fd.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        printFlushed(std::string_view(chunk, static_cast<size_t>(n)));
      }
      if (fds[2].revents) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          fds[2].fd = -1;  // nothing more to type; the output goes on
          continue;
        }
        const std::string_view typed(chunk, static_cast<size_t>(n));
        const size_t escape = typed.find(kDetach);
        const std::string_view before = typed.substr(0, escape);
        if (input && !before.empty()) (void)base::WriteAll(c->fd.Get(), before, c->path);
        if (escape != std::string_view::npos) {
          end = fmt::format("Detached from the console of {}.", name);
          break;
        }
      }
    }
    if (raw && !end.empty()) say("", true);
    raw.reset();
    if (terminal && !end.empty()) say(end, false);
  }
  return status;
}

struct Parsed {
  bool json = false;
  bool full = false;
  bool take = false;
  std::optional<std::string> arg;
  bool extra = false;
};

// The options (--json, and --full for --backup), in any order, then the argument.
Parsed parse(std::string_view word, int argc, char** argv) {
  Parsed p;
  int i = 2;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--json" && !p.json && word != "--console") p.json = true;
    else if (a == "--full" && word == "--backup" && !p.full) p.full = true;
    else if (a == "--take" && word == "--console" && !p.take) p.take = true;
    else break;
  }
  if (i < argc) p.arg = argv[i++];
  p.extra = i < argc;
  return p;
}

int commandUsage(std::string_view word) {
  if (word == "--list") std::fputs("usage: vmkiln --list [--json]\n", stderr);
  else if (word == "--backup") std::fputs("usage: vmkiln --backup [--json] [--full] NAME\n", stderr);
  else if (word == "--console") std::fputs("usage: vmkiln --console [--take] NAME\n", stderr);
  else std::fprintf(stderr, "usage: vmkiln %.*s [--json] NAME\n", static_cast<int>(word.size()), word.data());
  return 2;
}

}  // namespace

bool IsGuestCommand(std::string_view word) {
  return word == "--list" || word == "--pids" || (word.starts_with("--") && control::CommandNamed(word.substr(2)).has_value());
}

std::optional<std::string> GuestNamed(std::string_view arg, ArgumentFacts facts) {
  // A guest's own name comes first: the guest x.yml (from x.yml.yml) is never taken for x.
  std::string name(arg);
  if (arg.find('/') != std::string_view::npos || (!facts.runDir && facts.file)) name = definition::DefinitionName(arg);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  return name;
}

std::optional<std::string> GuestNamed(std::string_view arg) {
  const std::string given(arg);
  struct stat st {};
  ArgumentFacts facts;
  facts.runDir = given.find('/') == std::string::npos && ::lstat(definition::RunDir(given).c_str(), &st) == 0 &&
                 S_ISDIR(st.st_mode);
  facts.file = ::stat(given.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return GuestNamed(arg, facts);
}

int GuestCommand(std::string_view word, int argc, char** argv) {
  const Parsed p = parse(word, argc, argv);
  const bool isList = word == "--list";
  if (p.extra || (isList && p.arg) || (!isList && !p.arg)) return commandUsage(word);
  if (::geteuid() != 0)
    return fail(fmt::format("vmkiln {}: permission denied: the guests' run directories and control sockets are root's; run it as root", word));
  if (isList) return list(p.json);
  const auto name = GuestNamed(*p.arg);
  if (!name) return fail(fmt::format("vm: {} does not name a guest", *p.arg));
  if (word == "--pids") return pids(*name, p.json);
  const auto command = *control::CommandNamed(word.substr(2));
  if (command == control::Command::status) return status(*name, p.json);
  if (command == control::Command::console) return attachConsole(*name, p.take);
  control::Request request;
  request.command = command;
  request.full = p.full;
  return act(request, *name, p.json);
}

}  // namespace vmkiln::cli
