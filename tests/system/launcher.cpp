/*
 * Runs the vmkiln binary under test as a child process and offers the helpers that system tests
 * build on. A Scratch supplies the directory and bridge, a Launcher starts the binary there and
 * collects its standard error and notify messages, and a Guest is a Launcher that also waits until
 * the start has got as far as its options ask. Waits poll against a deadline and report a timeout
 * through their result or a gtest failure. RunToEnd, RunThenStop and StartThenKill wrap whole
 * runs, and ExpectReleased then checks what they left behind.
 */
#include "system/launcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "host/hosts_file.h"
#include "host/tap_device.h"
#include "host/temp_directory.h"
#include "support/child.h"
#include "support/netns.h"

extern char** environ;

namespace vmkiln::test {
namespace {

namespace fs = std::filesystem;

// The search goes on behind the inserted value, so a value that contains the key is not expanded
// again. The key must not be empty.
void replaceAll(std::string& text, const std::string& key, const std::string& value) {
  for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size())
    text.replace(at, key.size(), value);
}

// The scratch as the start of its guest finds it: without a pid file of an earlier QEMU when the
// start waits for one.
const Scratch& clearedFor(const Scratch& s, const StartOptions& o) {
  if (o.pidfile) fs::remove(s.Path("qemu.pid"));
  return s;
}

}  // namespace

const std::string& TinyGuest() {
  // A static local, so the script runs once per test process, at the first call. A failed build is
  // reported by that call alone; later calls still get the path.
  static const std::string dir = [] {
    std::string out = "/tmp/vmkiln-tiny-guest";
    std::string log;
    int rc = Run({"bash", std::string(VMKILN_SOURCE_DIR) + "/scripts/build-tiny-guest.sh", out}, &log);
    EXPECT_EQ(rc, 0) << log;
    return out;
  }();
  return dir;
}

Scratch::Scratch() {
  // Orphans of this process's children come here: a QEMU that outlives its launcher can then be
  // reaped and seen.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  char tmpl[] = "/tmp/vkXXXXXX";
  // On failure dir, name and bridge stay empty, which is what the destructor tests before it
  // removes anything.
  if (!::mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  dir = tmpl;
  ::chmod(dir.c_str(), 0755);  // QEMU drops to the run-as user after opening its files
  name = fs::path(dir).filename();
  // For /tmp/vkAb12Cd the name is vkAb12Cd and the bridge bvkAb12Cd: 9 characters, within the 15
  // that Linux allows for an interface name.
  bridge = "b" + name;
  fs::create_directory(Hosts());
  ::chmod(Hosts().c_str(), 0755);  // whatever the umask: a hosts directory others can write is refused
  fs::create_directory(Tmpdir());
  MakeBridge(bridge);
}

Scratch::~Scratch() {
  // With an error code remove_all does not throw, so a failed removal cannot end the test process
  // from this destructor.
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
  if (!name.empty()) fs::remove_all("/run/vmkiln/" + name, ec);
  if (!bridge.empty()) Run({"ip", "link", "del", bridge});
}

// The keys are matched as plain text, not as words: DIRECT would become the directory followed by
// ECT. Definitions and scripts must use these capitals only as placeholders.
std::string Scratch::expand(std::string text) const {
  replaceAll(text, "DIR", dir);
  replaceAll(text, "BRIDGE", bridge);
  // Asking for TinyGuest() may run the build script, so texts without the key never reach that
  // call.
  if (text.find("GUEST") != std::string::npos) replaceAll(text, "GUEST", TinyGuest());
  return text;
}

// The stream is a temporary that closes at the end of the statement, so the definition is
// completely on disk when this returns.
void Scratch::WriteDefinition(std::string text) const { std::ofstream(Definition()) << expand(std::move(text)); }

void Scratch::WriteGuest(std::string definition) const {
  MakeDisk("disk.qcow2");
  WriteDefinition(std::move(definition));
}

// The disk has a virtual size of 16 MiB, so dataMiB can be 16 at most. With 0 the image holds no
// guest data; with 2, its first 2 MiB are filled with the byte 0x5a.
void Scratch::MakeDisk(const std::string& rel, int dataMiB) const {
  std::string out;
  ASSERT_EQ(Run({"qemu-img", "create", "-q", "-f", "qcow2", Path(rel), "16M"}, &out), 0) << out;
  if (dataMiB > 0) {
    const std::string write = "write -P 0x5a 0 " + std::to_string(dataMiB) + "M";
    ASSERT_EQ(Run({"qemu-io", "-f", "qcow2", "-c", write, Path(rel)}, &out), 0) << out;
  }
}

void Scratch::WriteProgram(const std::string& program, std::string script) const {
  fs::create_directories(Bin());
  const std::string file = Bin() + "/" + program;
  std::ofstream(file) << expand(std::move(script));
  // Replaces the mode with 0700: without the execute bit a PATH search would pass over the script.
  fs::permissions(file, fs::perms::owner_all);
}

// A TMPDIR or NOTIFY_SOCKET given in env wins over the defaults made here. With the caller's own
// NOTIFY_SOCKET there is no socket and no reader thread, so Notes() stays empty and WaitRunning()
// cannot succeed. Any failure here leaves proc null, which the destructor allows for.
Launcher::Launcher(const Scratch& s, std::map<std::string, std::string> env, std::vector<std::string> args) {
  env.try_emplace("TMPDIR", s.Tmpdir());
  if (!env.contains("NOTIFY_SOCKET")) {
    // A name of its own in the abstract namespace: nothing to remove afterwards.
    static int count = 0;
    // Process id and counter keep names apart between test processes and between launchers of one
    // process: process 123 starts with vmkiln-test-123-1.
    const std::string name = "vmkiln-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    notifySocket.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays zero, which marks an abstract name; the "@" in NOTIFY_SOCKET stands for
    // that byte. Such a name has no terminator, so bind gets its exact length: for the 17
    // characters of vmkiln-test-123-1, the offset of sun_path plus 18.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    if (!notifySocket ||
        ::bind(notifySocket.Get(), reinterpret_cast<sockaddr*>(&addr),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
      ADD_FAILURE() << "notify socket: " << std::strerror(errno);
      return;
    }
    env["NOTIFY_SOCKET"] = "@" + name;
    // Read as a service manager reads it, all the time: its queue holds only a few messages, and a
    // test that reads none for a while would have the launcher drop some with a warning line.
    noteReader = std::thread([this] {
      while (!stopNotes) {
        pollfd p{notifySocket.Get(), POLLIN, 0};
        // Polls without the lock, so Notes() is not held up. The 50 ms limit bounds how long the
        // thread takes to see stopNotes. If Notes() empties the socket between poll and lock,
        // takeNotes() simply finds nothing.
        if (::poll(&p, 1, 50) <= 0) continue;
        std::lock_guard lock(notesMutex);
        takeNotes();
      }
    });
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  errPipe.Reset(fds[0]);
  // Held by a local, not a member: the pipe reports its end only when no process has the write end
  // open, and Finish() reads up to that end.
  base::Fd w(fds[1]);
  base::Fd out(::open(s.Path("stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  base::ProcessSpec launch;
  launch.program = VMKILN_BINARY;
  launch.args = args.empty() ? std::vector<std::string>{s.Definition()} : std::move(args);
  launch.env = EnvironWith(env);
  launch.stdoutFd = out.Get();
  launch.stderrFd = w.Get();
  auto p = base::Process::Start(launch);
  if (!p) {
    ADD_FAILURE() << "start vmkiln: " << p.error().Text();
    return;
  }
  proc = *p;
}

BlockedGenisoimage::BlockedGenisoimage(const Scratch& s)
    : bin(s.Path("blocked-bin")), fifo(s.Path("genisoimage.fifo")), pidfile(s.Path("genisoimage.pid")) {
  fs::create_directory(bin);
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string tool = bin + "/genisoimage";
  std::ofstream(tool) << "#!/bin/sh\n"
                      << "echo $$ >" << pidfile << ".new && mv " << pidfile << ".new " << pidfile << "\n"
                      << "read go <" << fifo << "\n"
                      << "PATH=${PATH#*:} exec genisoimage \"$@\"\n";
  fs::permissions(tool, fs::perms::owner_all);
}

std::map<std::string, std::string> BlockedGenisoimage::Env(std::map<std::string, std::string> env) const {
  // First: it takes its own directory off PATH before it runs the real one.
  env["PATH"] = env.contains("PATH") ? bin + ":" + env["PATH"] : PathWith(bin);
  return env;
}

// The pid is written just before the script opens the FIFO, so on return the tool is blocked or
// about to be. The result is -1 at the deadline.
pid_t BlockedGenisoimage::WaitBlocked(std::chrono::seconds deadline) const { return WaitPidfile(pidfile, deadline); }

// Lets one waiting run go on. While no reader has the FIFO open, coming() is asked after each
// failed try; once it answers false, this returns without a test failure, as no run is expected
// any more.
void BlockedGenisoimage::Release(const std::function<bool()>& coming) const {
  // A FIFO opens for writing (without waiting) once its reader has it open.
  const auto until = std::chrono::steady_clock::now() + kBootDeadline;
  base::Fd fd;
  for (;;) {
    fd.Reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd) break;
    if (!coming()) return;
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "genisoimage never ran";
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(::write(fd.Get(), "go\n", 3), 3);
}

// Looks for a message that is exactly READY=1; one with further lines in the same datagram does
// not match. The messages are checked before the process state, so a READY=1 already received
// counts even if the launcher has since been reaped.
bool Launcher::WaitRunning(std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto seen = Notes();
    if (std::find(seen.begin(), seen.end(), "READY=1") != seen.end()) return true;
    if (std::chrono::steady_clock::now() >= until || proc == nullptr || proc->Reaped()) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The caller holds notesMutex, since the reader thread and Notes() both come here. Each datagram
// becomes one entry, and the loop ends when the non-blocking recv has no more.
void Launcher::takeNotes() {
  for (;;) {
    char buf[4096];
    const ssize_t n = ::recv(notifySocket.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return;
    notes.emplace_back(buf, static_cast<size_t>(n));
  }
}

// Empties the socket itself too, so a message already sent is in the result even if the reader
// thread has not run yet. Returns a copy of everything received since the start; nothing is
// consumed.
std::vector<std::string> Launcher::Notes() {
  std::lock_guard lock(notesMutex);
  if (notifySocket) takeNotes();
  return notes;
}

void Launcher::Send(int sig) { ASSERT_EQ(proc->Kill(sig).has_value(), true); }

// Unlike Send(), returns only after checking that the signal is no longer pending, so what the
// test does next comes after its delivery.
void Launcher::Signal(int sig) {
  ASSERT_EQ(proc->Kill(sig).has_value(), true);
  EXPECT_TRUE(WaitSignalTaken(proc->Pid(), sig)) << "signal " << sig << " still pending";
}

Launcher::~Launcher() {
  // Must run on both ways out of the destructor: destroying a std::thread that is still joinable
  // terminates the program.
  const auto stopReading = [this] {
    stopNotes = true;
    if (noteReader.joinable()) noteReader.join();
  };
  if (!proc || proc->Reaped()) {
    stopReading();
    return;
  }
  (void)proc->Kill(SIGTERM);
  // Wait() has no deadline of its own here, so it runs in a task, and SIGKILL follows if that is
  // not done within kDeadline. The notify socket is read until the end, so messages sent during
  // shutdown do not fill its queue.
  auto ended = std::async(std::launch::async, [p = proc] { return p->Wait(); });
  if (ended.wait_for(kDeadline) != std::future_status::ready) (void)proc->Kill(SIGKILL);
  (void)ended.get();
  stopReading();
}

// Text read here stays in err, so a needle that came with an earlier call is found at once.
// Returns false at the deadline, at the end of the pipe or on a read error.
bool Launcher::WaitErr(const std::string& needle, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  char buf[4096];
  while (err.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms || !errPipe.Valid()) return false;
    pollfd p{errPipe.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(errPipe.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    err.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Once this returns without a failure, err holds the whole output, including what earlier
// WaitErr() calls read. If the wait itself fails, the result is a default ExitStatus.
base::ExitStatus Launcher::Finish() {
  auto st = proc->Wait();
  EXPECT_TRUE(st.has_value());
  // Standard error is read to its end; a QEMU left running still holds it, so not forever.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  char buf[4096];
  while (errPipe.Valid()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      ADD_FAILURE() << "standard error still open after the launcher ended";
      break;
    }
    pollfd p{errPipe.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(errPipe.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
  }
  return st ? *st : base::ExitStatus{};
}

// Keeps trying for 60 seconds, as the server may not have created its socket yet. Each try uses a
// new socket, because POSIX leaves the state of one unspecified after a failed connect. On timeout
// fd stays empty, and Write() and Line() then fail at once.
LineSocket::LineSocket(const std::string& socket) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  for (;;) {
    base::Fd attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(attempt.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd = std::move(attempt);
      return;
    }
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "nothing listens on " << socket;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

bool LineSocket::Write(const std::string& text) {
  return fd && ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Returns the next line without its newline. Bytes behind it stay in buf: after reading "a\nb\nc"
// two calls give a and b, and c waits for its newline. A line already buffered is returned even
// past the deadline. An empty result means deadline, end of stream or error, or a line that was
// empty.
std::string LineSocket::Line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string l = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !fd) return "";
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n <= 0) return "";
    buf.append(chunk, static_cast<size_t>(n));
  }
}

Monitor::Monitor(const std::string& socket) : conn(socket) {
  if (!conn.Ready()) return;
  std::string greeting = conn.Line(std::chrono::steady_clock::now() + 60s);
  EXPECT_NE(greeting.find("\"QMP\""), std::string::npos) << greeting;
  // QMP accepts other commands only after this one, and it sends its greeting first, so the
  // greeting must be read before the reply.
  std::string r = Execute("qmp_capabilities");
  EXPECT_NE(r.find("\"return\""), std::string::npos) << r;
}

std::string Monitor::Execute(const std::string& command) { return Execute(command, "{}"); }

// The arguments must be a JSON object in text form. Events can arrive ahead of the reply; they are
// kept for WaitEvent() instead of being lost. The result is empty if the write fails or no reply
// comes within 60 seconds.
std::string Monitor::Execute(const std::string& command, const std::string& arguments) {
  if (!conn.Write("{\"execute\": \"" + command + "\", \"arguments\": " + arguments + "}\n")) return "";
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    std::string l = conn.Line(until);
    if (l.find("\"event\"") == std::string::npos) return l;
    events.push_back(l);
  }
}

// Takes the oldest matching event out of the list, so waiting twice for one name needs two such
// events. Events that arrived during Execute() count, and those with other names stay for later
// calls.
bool Monitor::WaitEvent(const std::string& name, std::chrono::seconds deadline) {
  const std::string needle = "\"event\": \"" + name + "\"";
  auto seen = [&] {
    auto it = std::find_if(events.begin(), events.end(),
                           [&](const std::string& e) { return e.find(needle) != std::string::npos; });
    if (it == events.end()) return false;
    events.erase(it);
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!seen()) {
    std::string l = conn.Line(until);
    if (l.empty()) return false;
    if (l.find("\"event\"") != std::string::npos) events.push_back(l);
  }
  return true;
}

GuestCommands::GuestCommands(const std::string& socket) : conn(socket) {}

// Expects one line of answer per command; an empty result can also mean that the write failed or
// the deadline passed.
std::string GuestCommands::Run(const std::string& command, std::chrono::seconds deadline) {
  if (!conn.Write(command + "\n")) return "";
  return conn.Line(std::chrono::steady_clock::now() + deadline);
}

// The old pid file is removed while the base class argument is evaluated, so before the new
// process exists. Otherwise waitStart() could take the pid of an earlier QEMU for this one.
// Waiting has its own void function because ASSERT macros return from it, which a constructor does
// not allow.
Guest::Guest(const Scratch& s, StartOptions o) : Launcher(clearedFor(s, o), o.env, o.args) { waitStart(s, o); }

// Any failed step returns early and leaves up unset, so callers check Up() before they use the
// guest. Only the waits chosen in the options run.
void Guest::waitStart(const Scratch& s, const StartOptions& o) {
  ASSERT_TRUE(Started());
  if (o.pidfile) {
    qemu = WaitPidfile(s.Path("qemu.pid"));
    ASSERT_GT(qemu, 0) << "no pid in " << s.Path("qemu.pid");
  }
  if (o.monitor) {
    mon = std::make_unique<Monitor>(s.Path("mon.sock"));
    ASSERT_TRUE(mon->Ready());
  }
  if (o.running) {
    ASSERT_TRUE(WaitRunning());
  }
  if (!o.err.empty()) {
    ASSERT_TRUE(WaitErr(o.err)) << err;
  }
  up = true;
}

std::string RunToEnd(const Scratch& s, std::vector<std::string> args, const std::string& status) {
  Launcher vmkiln(s, {}, std::move(args));
  if (!vmkiln.Started()) return "";  // the test has failed already
  EXPECT_EQ(vmkiln.Finish().Text(), status);
  return vmkiln.err;
}

StoppedRun RunThenStop(const Scratch& s, const std::function<void()>& whileUp) {
  Guest vmkiln(s);
  if (!vmkiln.Up()) return {};
  if (whileUp) whileUp();
  vmkiln.Signal(SIGTERM);
  // 143 is 128 + 15, the number of SIGTERM. Finish() must come before ProcessGone(), which takes a
  // QEMU that is not a child of this process as gone only because the launcher has ended.
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
  EXPECT_TRUE(ProcessGone(vmkiln.qemu));
  return {vmkiln.err, vmkiln.qemu};
}

// SIGKILL cannot be caught, so the launcher gets no chance to clean up, and QEMU may still be
// running when this returns. Its pid is in the result for the caller to deal with.
KilledRun StartThenKill(const Scratch& s) {
  Guest vmkiln(s);
  if (!vmkiln.Up()) return {};
  const KilledRun killed{vmkiln.Pid(), vmkiln.qemu};
  vmkiln.Send(SIGKILL);
  vmkiln.WaitExit();
  return killed;
}

// Pairs each kind with a function that lists what is left of it. The hosts and temporary entries
// belong to the scratch, but the taps do not: those of another guest still running would be listed
// too.
const LeftOfKind kLeftOfKind[] = {
    {host::TapDevice::kKind, [](const Scratch&) { return Qtaps(); }},
    {host::HostsFile::kKind, [](const Scratch& s) { return Entries(s.Hosts()); }},
    {host::TempDirectory::kKind, [](const Scratch& s) { return Entries(s.Tmpdir()); }},
};

std::span<const LeftOfKind> LeftOfKinds() { return kLeftOfKind; }

// A pid of 0 or less means there is no QEMU to check; only the leftovers are then looked at.
void ExpectReleased(const Scratch& s, pid_t qemu) {
  for (const auto& l : kLeftOfKind) EXPECT_THAT(l.left(s), testing::IsEmpty()) << l.kind;
  if (qemu > 0) {
    EXPECT_TRUE(ProcessGone(qemu)) << "QEMU " << qemu << " outlived the launcher";
  }
}

// The -S option keeps the guest's CPUs stopped, and the socket and pid file are the ones Guest
// waits for. DIR and BRIDGE are filled in when the definition is written. The raw string starts
// with a newline, so settings needs none at its end.
std::string PausedGuest(const std::string& settings, int nics) {
  std::string text = settings + R"(
enable-kvm: false
shutdown-timeout: 0
drives: [{file: disk.qcow2, format: qcow2}]
dnsmasq-hostsdir: hosts
additional-args: [-S, -qmp, "unix:DIR/mon.sock,server,nowait", -pidfile, DIR/qemu.pid]
nics:
)";
  // Interface 1 gets the MAC address ending in 34:11 and 192.0.2.11. The last MAC field has two
  // digits only up to 99, so nics can be 90 at most.
  for (int i = 0; i < nics; ++i)
    text += "  - {tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:" + std::to_string(10 + i) +
            "}, network: {addresses: [192.0.2." + std::to_string(10 + i) + "/24]}}\n";
  return text;
}

std::map<std::string, std::string> FakeQemu(const Scratch& s, std::map<std::string, std::string> env) {
  fs::create_directories(s.Bin());
  // Throws if the link exists, so this can be called once per scratch. The pid file set below is
  // the one Guest reads for a real QEMU.
  fs::create_symlink(std::string(VMKILN_FIXTURES_BIN) + "/fake_qemu", s.Bin() + "/qemu-system-x86_64");
  env["PATH"] = PathWith(s.Bin());
  env["FAKE_QEMU_PIDFILE"] = s.Path("qemu.pid");
  return env;
}

// Inherited entries that env also names are left out, not just followed by the new ones: with two
// PATH entries, a program could pick up the old one. An empty value sets the variable to empty and
// does not remove it.
std::vector<std::string> EnvironWith(const std::map<std::string, std::string>& env) {
  std::vector<std::string> list;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) list.push_back(entry);
  }
  for (const auto& [k, v] : env) list.push_back(k + "=" + v);
  return list;
}

std::string PathWith(const std::string& dir) {
  const char* path = std::getenv("PATH");
  return dir + ":" + (path ? path : "/usr/bin:/bin");
}

// The kernel ends each argument with a zero byte, so "qemu\0-S\0" gives qemu and -S, and empty
// arguments are kept.
std::vector<std::string> Cmdline(pid_t pid) {
  std::vector<std::string> args;
  const std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (size_t at = 0, nul; (nul = raw.find('\0', at)) != std::string::npos; at = nul + 1)
    args.push_back(raw.substr(at, nul - at));
  return args;
}

// Waits for at least count matches that do not overlap: "aaaa" holds "aa" twice. The needle must
// not be empty, or the counting would never advance.
bool WaitFileContains(const std::string& file, const std::string& needle, int count, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::string text = ReadFile(file);
    int n = 0;
    for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    if (n >= count) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The final newline shows that the number is complete: without it, 42 could be the start of 4211.
// Returns -1 at the deadline.
pid_t WaitPidfile(const std::string& file, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::string text = ReadFile(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

// The pid must be positive, since waitpid and kill take 0 and negative values as groups or all
// processes. A process that is still running at the deadline is killed and reaped, and the result
// is false.
bool ProcessGone(pid_t pid, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int st;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return true;  // an orphan that ended here
    // Not a child of this process: reaped by the launcher (which has ended), so gone.
    if (r < 0 && errno == ECHILD) return true;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<std::string> Qtaps() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/sys/class/net")) {
    std::string n = e.path().filename();
    if (n.rfind("qtap", 0) == 0) out.push_back(n);
  }
  return out;
}

// Only text ended by a newline counts as a line: "a\nb" gives just a.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

// A directory that is missing or unreadable gives an empty list, as the error code is not looked
// at. Sorted because directory order is unspecified.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The whole text must match, so a second line or a missing final newline fails the test. Returns
// the message without its time stamp.
std::string FatalText(const std::string& err) {
  static const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^\n]*)\n)");
  std::smatch m;
  if (!std::regex_match(err, m, stamped)) {
    ADD_FAILURE() << "not one stamped fatal line:\n" << err;
    return "";
  }
  return m[1];
}

}  // namespace vmkiln::test
