// Operating a running guest with the built launcher and real QEMU: vmkiln --list, --status,
// --reset and --stop through the launcher's control socket, the service manager's notifications,
// and clients that misbehave on the socket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "definition/names.h"
#include "support/child.h"
#include "system/launcher.h"

namespace vmkiln::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
namespace fs = std::filesystem;

// vmkiln with `args`: its output (standard output and error together) and its exit status.
struct Ran {
  std::string out;
  std::string status;
};
Ran vmkiln(std::vector<std::string> args) {
  Child c(VMKILN_BINARY, std::move(args));
  Ran r;
  if (!c.Started()) return r;
  r.status = c.Finish().Text();
  r.out = c.Output();
  return r;
}

// The line of `name` in vmkiln --list's output.
std::string listLine(const std::string& list, const std::string& name) {
  for (const auto& l : Lines(list))
    if (l.rfind(name + " ", 0) == 0) return l;
  return "";
}

// A connection to a guest's control socket.
base::Fd connectControl(const std::string& name) {
  const std::string path = definition::ControlSocketPath(definition::RunDir(name));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return base::Fd();
  return fd;
}

// Everything the launcher writes on `fd` until it closes the connection.
std::string readAll(const base::Fd& fd, std::chrono::seconds deadline = 30s) {
  std::string out;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out + "<no end>";
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The tiny guest booted under the launcher, started with shutdown-timeout 20.
const char* const kGuest = R"(
enable-kvm: false
ram: 256M
shutdown-timeout: 20
drives: [{file: disk.qcow2, format: qcow2}]
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}}]
additional-args: [-kernel, GUEST/vmlinuz, -initrd, GUEST/initrd.img, -append, "console=ttyS0 quiet",
                  -serial, "file:DIR/serial.log", -qmp, "unix:DIR/mon.sock,server,nowait", -pidfile, DIR/qemu.pid]
)";

// A paused machine without guest code: it never answers the power button.
const char* const kPaused = R"(
enable-kvm: false
shutdown-timeout: 1
drives: [{file: disk.qcow2, format: qcow2}]
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}}]
additional-args: [-S, -qmp, "unix:DIR/mon.sock,server,nowait", -pidfile, DIR/qemu.pid]
)";

class Operated : public testing::Test {
 protected:
  void start(const char* definition) {
    s.WriteGuest(definition);
    launcher = std::make_unique<Guest>(s);
    ASSERT_TRUE(launcher->Up());
  }

  Scratch s;
  std::unique_ptr<Guest> launcher;
};

TEST_F(Operated, StatusListResetAndStopOfARunningGuest) {
  ASSERT_NO_FATAL_FAILURE(start(kGuest));
  ASSERT_TRUE(WaitFileContains(s.Path("serial.log"), "vmkiln-guest: ready"));
  const auto taps = Qtaps();
  ASSERT_EQ(taps.size(), 1u);
  const std::string pid = std::to_string(launcher->Pid()), qpid = std::to_string(launcher->qemu);

  // By name, or by the definition file as it was given at start.
  for (const std::string& guest : {s.name, s.Definition()}) {
    const Ran status = vmkiln({"--status", guest});
    EXPECT_EQ(status.status, "exit status 0");
    EXPECT_THAT(Lines(status.out), ElementsAre("name: " + s.name, "state: running", "launcher: " + pid,
                                               "qemu: " + qpid + " (running)", MatchesRegex("uptime: [0-9]+[smh].*"),
                                               "taps: " + taps[0], "last backup: -"));
  }
  const auto json = nlohmann::json::parse(vmkiln({"--status", "--json", s.name}).out);
  EXPECT_EQ(json["state"], "running");
  EXPECT_EQ(json["launcher"], launcher->Pid());
  EXPECT_EQ(json["qemu"], launcher->qemu);
  EXPECT_EQ(json["taps"], nlohmann::json::array({taps[0]}));
  EXPECT_EQ(json["last-backup"], nullptr);

  EXPECT_THAT(listLine(vmkiln({"--list"}).out, s.name),
              MatchesRegex(s.name + " +running +" + pid + " +" + qpid + " +[0-9]+[smh].* +" + taps[0] + " +- +-"));

  Monitor mon(s.Path("mon.sock"));
  ASSERT_TRUE(mon.Ready());
  const Ran reset = vmkiln({"--reset", s.name});
  EXPECT_EQ(reset.status, "exit status 0");
  EXPECT_EQ(reset.out, "");
  EXPECT_TRUE(mon.WaitEvent("RESET"));
  ASSERT_TRUE(WaitFileContains(s.Path("serial.log"), "vmkiln-guest: ready", 2));

  // --stop returns once the launcher has ended, the host side released.
  const Ran stop = vmkiln({"--stop", s.name});
  EXPECT_EQ(stop.status, "exit status 0");
  EXPECT_EQ(stop.out, "powered off\n");
  EXPECT_TRUE(ProcessGone(launcher->qemu));
  EXPECT_THAT(Qtaps(), IsEmpty());
  EXPECT_EQ(launcher->Finish().Text(), "exit status 143");  // as after SIGTERM
  EXPECT_EQ(launcher->err, "");

  // Every notification, in order: the stop's time limits follow shutdown-timeout (20 s), the
  // monitor's 10 s for the request and again for the quit, the 5 s after SIGTERM and the wait for a
  // killed QEMU.
  EXPECT_THAT(launcher->Notes(),
              ElementsAre("STATUS=preparing", "STATUS=starting QEMU", "READY=1", "STATUS=running", "STOPPING=1",
                          "STATUS=powering down", "EXTEND_TIMEOUT_USEC=70000000", "STATUS=releasing",
                          "EXTEND_TIMEOUT_USEC=45000000"));

  const Ran after = vmkiln({"--status", s.name});
  EXPECT_EQ(after.status, "exit status 0");
  EXPECT_THAT(Lines(after.out), ElementsAre("name: " + s.name, "state: stopped", "launcher: -", "qemu: -", "uptime: -",
                                            "taps: -", "last backup: -"));
  const Ran reset2 = vmkiln({"--reset", s.name});
  EXPECT_EQ(reset2.status, "exit status 1");
  EXPECT_THAT(reset2.out, HasSubstr("vm: guest " + s.name + " is stopped: no launcher serves requests for it\n"));
}

TEST_F(Operated, StopOfAGuestThatIgnoresThePowerButtonSaysItWasAskedToQuit) {
  ASSERT_NO_FATAL_FAILURE(start(kPaused));
  const Ran stop = vmkiln({"--stop", "--json", s.name});
  EXPECT_EQ(stop.status, "exit status 0");
  EXPECT_EQ(stop.out, "{\"ended\":\"quit at shutdown-timeout\",\"ok\":true}\n");
  EXPECT_TRUE(ProcessGone(launcher->qemu));
  EXPECT_EQ(launcher->Finish().Text(), "exit status 143");
  EXPECT_EQ(launcher->err, "warning: vm: the guest did not power off within 1 s; QEMU was asked to quit\n");
}

// A service manager that never reads its notification socket: the launcher drops what does not fit,
// says so once, and goes on serving and stopping its guest.
TEST_F(Operated, NotificationsNobodyReadsHoldNothingUp) {
  // The socket's queue is full before the launcher starts: its first message finds no room.
  const std::string name = "vmkiln-unread-" + std::to_string(::getpid());
  base::Fd unread(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(unread.Get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  base::Fd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  while (::sendto(filler.Get(), "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), len) == 1) {
  }
  ASSERT_EQ(errno, EAGAIN);

  s.WriteGuest(kGuest);
  const std::string warning = "warning: notify: NOTIFY_SOCKET @" + name + ": not read, messages dropped\n";
  launcher = std::make_unique<Guest>(s, StartOptions{.env = {{"NOTIFY_SOCKET", "@" + name}}, .running = false});
  ASSERT_TRUE(launcher->Up());
  ASSERT_TRUE(WaitFileContains(s.Path("serial.log"), "vmkiln-guest: ready"));

  // The launcher answers on its control socket: it waits for no reader.
  std::string status;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (status.find("state: running\n") == std::string::npos && std::chrono::steady_clock::now() < until)
    status = vmkiln({"--status", s.name}).out;
  EXPECT_THAT(status, HasSubstr("state: running\n"));

  launcher->Signal(SIGTERM);
  EXPECT_EQ(launcher->Finish().Text(), "exit status 143");
  EXPECT_EQ(launcher->err, warning);
  ExpectReleased(s, launcher->qemu);
}

// Connects as uid 65534 that may still pass the file's permissions (CAP_DAC_OVERRIDE kept), so
// that only the launcher's own check of its peer stands in the way; returns what it was told.
std::string answerToANonRootPeer(const std::string& name) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    ::prctl(PR_SET_KEEPCAPS, 1);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &hdr, data) != 0) ::_exit(3);
    base::Fd fd = connectControl(name);
    if (!fd) ::_exit(4);
    const std::string request = "{\"command\":\"stop\"}\n";
    // Refused at once, the launcher may have closed the connection before this comes.
    (void)::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = readAll(fd);
    (void)!::write(pipeFds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  base::Fd in(pipeFds[0]);
  std::string answer = readAll(in);
  int st = 0;
  ::waitpid(child, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "child failed: " + std::to_string(st);
  return answer;
}

TEST_F(Operated, MisbehavingClientsAreAnsweredOrDroppedAndTheLauncherServesOn) {
  ASSERT_NO_FATAL_FAILURE(start(kPaused));
  // One that says nothing holds no one up: the others are served meanwhile.
  base::Fd silent = connectControl(s.name);
  ASSERT_TRUE(silent);

  struct Case {
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"hello\n", R"({"error":"control: a request is one JSON object on one line","ok":false})"},
      {"{\"command\":\"format\"}\n", R"({"error":"control: unknown command \"format\"","ok":false})"},
      {"{\"verb\":\"status\"}\n", R"({"error":"control: the request names no command","ok":false})"},
      {std::string(1 << 20, 'x'), R"({"error":"control: a request is at most 4096 bytes","ok":false})"},
  };
  for (const auto& c : cases) {
    base::Fd fd = connectControl(s.name);
    ASSERT_TRUE(fd);
    // The launcher answers after the first 4096 bytes of an endless line and closes: the rest of
    // the write meets a closed connection.
    (void)::send(fd.Get(), c.request.data(), c.request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(readAll(fd), c.answer + "\n") << c.request.substr(0, 40);
  }
  EXPECT_EQ(answerToANonRootPeer(s.name),
            "{\"error\":\"control: refused: only root may use the control socket\",\"ok\":false}\n");

  // A client that goes away in the middle of its request changes nothing.
  {
    base::Fd gone = connectControl(s.name);
    ASSERT_TRUE(gone);
    (void)::send(gone.Get(), "{\"comm", 6, MSG_NOSIGNAL);
  }
  const Ran status = vmkiln({"--status", s.name});
  EXPECT_EQ(status.status, "exit status 0");
  EXPECT_THAT(status.out, HasSubstr("state: running\n"));
  EXPECT_THAT(status.out, HasSubstr("(prelaunch)\n"));
  EXPECT_EQ(readAll(silent), "{\"error\":\"control: no request within 10 s\",\"ok\":false}\n");

  const Ran stop = vmkiln({"--stop", s.name});
  EXPECT_EQ(stop.out, "quit at shutdown-timeout\n");
  EXPECT_EQ(launcher->Finish().Text(), "exit status 143");
}

TEST(Control, LeftByAKilledLauncherIsSaidAndTheNextStartReplacesTheSocket) {
  Scratch s;
  s.WriteGuest(kPaused);
  const auto [killed, qemu] = StartThenKill(s);
  ASSERT_GT(qemu, 0);
  // --pids finds what runs of the guest without a launcher to ask.
  const auto pids = [&] { return vmkiln({"--pids", s.name}).out; };
  EXPECT_EQ(pids(), "launcher: -\nqemu: " + std::to_string(qemu) + "\n");
  // Its QEMU, in a process group of its own, runs on; gone as well, it leaves what the launcher
  // made for the next start to reclaim.
  ::kill(qemu, SIGKILL);
  ASSERT_TRUE(ProcessGone(qemu));
  EXPECT_EQ(pids(), "launcher: -\nqemu: -\n");
  const Ran status = vmkiln({"--status", s.name});
  EXPECT_THAT(Lines(status.out), testing::Contains("state: left by a killed launcher (pid " + std::to_string(killed) + ")"));
  EXPECT_THAT(listLine(vmkiln({"--list"}).out, s.name), HasSubstr("left by a killed launcher (pid " + std::to_string(killed) + ")"));

  Guest second(s);
  ASSERT_TRUE(second.Up());
  EXPECT_THAT(vmkiln({"--status", s.name}).out, HasSubstr("state: running\n"));
  // A frozen launcher answers no status; --pids does not ask it.
  second.Send(SIGSTOP);
  EXPECT_EQ(vmkiln({"--pids", "--json", s.name}).out,
            "{\"launcher\":" + std::to_string(second.Pid()) + ",\"qemu\":" + std::to_string(second.qemu) + "}\n");
  second.Send(SIGCONT);
  EXPECT_EQ(vmkiln({"--stop", s.name}).out, "quit at shutdown-timeout\n");
  EXPECT_EQ(second.Finish().Text(), "exit status 143");
}

// A launcher that answers nothing (stopped here by SIGSTOP) is an error for each command, after
// its time, and a row "not answering" of --list, which shows the other guests as they are.
TEST(Control, AFrozenLauncherIsAnErrorAndTheListShowsItNotAnswering) {
  Scratch frozen, other;
  frozen.WriteGuest(kPaused);
  other.WriteGuest(kPaused);
  Guest stopped(frozen), running(other);
  ASSERT_TRUE(stopped.Up());
  ASSERT_TRUE(running.Up());
  const std::string pid = std::to_string(stopped.Pid());
  ASSERT_EQ(::kill(stopped.Pid(), SIGSTOP), 0);
  // All at once: each waits out the launcher's time by itself.
  std::vector<std::unique_ptr<Child>> commands;
  for (const char* command : {"--status", "--backup", "--reset", "--stop"})
    commands.push_back(std::make_unique<Child>(VMKILN_BINARY, std::vector<std::string>{command, frozen.name}));
  const Ran list = vmkiln({"--list"});
  for (auto& c : commands) {
    EXPECT_EQ(c->Finish().Text(), "exit status 1");
    EXPECT_THAT(c->Output(), MatchesRegex("[0-9/]+ [0-9:]+ vm: guest " + frozen.name + ": the launcher \\(pid " + pid +
                                          "\\) did not answer within 10 s\n"));
  }
  EXPECT_EQ(list.status, "exit status 0");
  EXPECT_THAT(listLine(list.out, frozen.name), MatchesRegex(frozen.name + " +not answering +" + pid + " .*"));
  EXPECT_THAT(listLine(list.out, other.name), MatchesRegex(other.name + " +running +" + std::to_string(running.Pid()) + " .*"));
  const auto json = nlohmann::json::parse(vmkiln({"--list", "--json"}).out);
  ASSERT_TRUE(json.is_array());
  for (const auto& g : json) {
    if (g["name"] == frozen.name) {
      EXPECT_EQ(g["state"], "not answering");
    }
  }

  ASSERT_EQ(::kill(stopped.Pid(), SIGCONT), 0);
  stopped.Signal(SIGTERM);
  EXPECT_EQ(stopped.Finish().Text(), "exit status 143");
  EXPECT_EQ(vmkiln({"--stop", other.name}).out, "quit at shutdown-timeout\n");
  EXPECT_EQ(running.Finish().Text(), "exit status 143");
}

TEST(Control, CommandLineMistakesAndNonRootCallers) {
  struct Case {
    std::vector<std::string> args;
    std::string status;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {{"--status"}, "exit status 2", "usage: vmkiln --status [--json] NAME\n"},
           {{"--list", "web"}, "exit status 2", "usage: vmkiln --list [--json]\n"},
           {{"--stop", "a", "b"}, "exit status 2", "usage: vmkiln --stop [--json] NAME\n"},
           {{"--pids"}, "exit status 2", "usage: vmkiln --pids [--json] NAME\n"},
       }) {
    const Ran r = vmkiln(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  const Ran dots = vmkiln({"--status", ".."});
  EXPECT_EQ(dots.status, "exit status 1");
  EXPECT_THAT(dots.out, HasSubstr("vm: .. does not name a guest\n"));
  const Ran none = vmkiln({"--backup", "no-such-guest-here"});
  EXPECT_EQ(none.status, "exit status 1");
  EXPECT_THAT(none.out, HasSubstr("vm: no guest no-such-guest-here on this host (no run directory /run/vmkiln/no-such-guest-here)\n"));
  // Nothing runs of a guest that has no run directory.
  const Ran nothing = vmkiln({"--pids", "no-such-guest-here"});
  EXPECT_EQ(nothing.status, "exit status 0");
  EXPECT_EQ(nothing.out, "launcher: -\nqemu: -\n");

  base::ProcessSpec launch;
  launch.program = "setpriv";
  launch.args = {"--reuid=65534", "--regid=65534", "--clear-groups", VMKILN_BINARY, "--list"};
  base::ExitStatus st;
  (void)RunOutput(launch, &st);
  EXPECT_EQ(st.Text(), "exit status 1");
}

TEST(Control, AGuestsOwnNameComesBeforeADefinitionFileOfThatName) {
  // The guests NAME (from NAME.yml) and NAME.yml (from NAME.yml.yml), neither served by a launcher;
  // the file NAME.yml is in the working directory of some of the commands.
  Scratch s;
  const std::string dotted = s.name + ".yml";
  s.WriteDefinition("drives: [{file: disk.qcow2}]\n");
  fs::create_directories("/run/vmkiln/" + s.name);
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string cwd;
    bool dottedRunDir;
    std::string out;
  };
  const std::string stopped = "name: " + dotted + "\nstate: stopped\n";
  for (const auto& c : std::vector<Case>{
           {"the guest's run directory beside the file", {"--status", dotted}, s.dir, true, stopped},
           {"the guest's run directory, no file", {"--status", dotted}, "/", true, stopped},
           {"stopping the guest named, not the other", {"--stop", dotted}, s.dir, true,
            "vm: guest " + dotted + " is stopped: no launcher serves requests for it\n"},
           {"only the file: the guest named after it", {"--status", dotted}, s.dir, false, "name: " + s.name + "\n"},
           {"neither: the name as it is", {"--stop", dotted}, "/", false,
            "vm: no guest " + dotted + " on this host (no run directory /run/vmkiln/" + dotted + ")\n"},
       }) {
    SCOPED_TRACE(c.what);
    if (c.dottedRunDir) fs::create_directories("/run/vmkiln/" + dotted);
    else fs::remove_all("/run/vmkiln/" + dotted);
    std::vector<std::string> args = {"-c", "cd \"$0\" && exec \"$@\"", c.cwd, VMKILN_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child run("/bin/sh", args);
    ASSERT_TRUE(run.Started());
    (void)run.Finish();
    EXPECT_THAT(run.Output(), HasSubstr(c.out));
  }
  fs::remove_all("/run/vmkiln/" + dotted);
}

}  // namespace
}  // namespace vmkiln::test
