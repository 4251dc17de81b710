// The guest's console with the built launcher and the booted tiny guest: vmkiln --console through a
// pseudo-terminal (the history, typing into the guest's shell, Ctrl-], the terminal restored),
// several readers and the one that types, the log kept within its bound, and clients that do not
// read holding nothing up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "definition/names.h"
#include "support/child.h"
#include "support/netns.h"
#include "system/launcher.h"

namespace vmkiln::test {
namespace {

using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

// vmkiln with a pseudo-terminal as its standard streams, as an administrator's terminal.
class Terminal {
 public:
  explicit Terminal(std::vector<std::string> args) {
    int m = -1, s = -1;
    winsize size{24, 80, 0, 0};
    if (::openpty(&m, &s, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    master.Reset(m);
    base::Fd slave(s);
    ::tcgetattr(slave.Get(), &before);
    base::ProcessSpec launch;
    launch.program = VMKILN_BINARY;
    launch.args = std::move(args);
    launch.stdinFd = launch.stdoutFd = launch.stderrFd = slave.Get();
    auto started = base::Process::Start(launch);
    if (!started) {
      ADD_FAILURE() << started.error().Text();
      return;
    }
    proc = *started;
  }
  ~Terminal() {
    if (proc && !proc->Reaped()) {
      (void)proc->Kill(SIGKILL);
      (void)proc->Wait();
    }
  }

  // Reads what the terminal shows until it holds `needle` (after what an earlier wait consumed).
  bool WaitFor(const std::string& needle, std::chrono::seconds deadline = 60s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      if (const size_t at = screen.find(needle, mark); at != std::string::npos) {
        mark = at + needle.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
    }
  }
  void Type(const std::string& keys) { (void)!::write(master.Get(), keys.data(), keys.size()); }
  // The terminal's settings now, and as they were before the client started.
  termios Now() const {
    termios t{};
    ::tcgetattr(master.Get(), &t);
    return t;
  }
  const termios& Before() const { return before; }
  base::ExitStatus Finish() {
    auto st = proc->Wait();
    while (readSome(0)) {
    }
    return st ? *st : base::ExitStatus{true, 0, SIGKILL};
  }
  const std::string& Screen() const { return screen; }
  pid_t Pid() const { return proc->Pid(); }

 private:
  bool readSome(int ms) {
    pollfd p{master.Get(), POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(master.Get(), chunk, sizeof chunk);
    if (n <= 0) return false;
    screen.append(chunk, static_cast<size_t>(n));
    return true;
  }

  base::Fd master;
  termios before{};
  std::shared_ptr<base::Process> proc;
  std::string screen;
  size_t mark = 0;
};

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

class ConsoleTest : public testing::Test {
 protected:
  void start(const std::string& settings = "") {
    s.WriteGuest(settings + R"(
enable-kvm: false
ram: 256M
shutdown-timeout: 30
console: true
drives: [{file: disk.qcow2, format: qcow2}]
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}}]
additional-args: [-kernel, GUEST/vmlinuz, -initrd, GUEST/initrd.img,
                  -append, "console=ttyS0 quiet vmkiln.shell vmkiln.commands",
                  -serial, "unix:DIR/cmd.sock,server=on,wait=off", -pidfile, DIR/qemu.pid]
)");
    vmkiln = std::make_unique<Guest>(s);
    ASSERT_TRUE(vmkiln->Up());
    ASSERT_TRUE(WaitFileContains(log(), "vmkiln-guest: ready", 1, kBootDeadline)) << ReadFile(log());
    commands = std::make_unique<GuestCommands>(s.Path("cmd.sock"));
    ASSERT_TRUE(commands->Ready());
  }
  void TearDown() override {
    if (vmkiln && vmkiln->Started()) {
      vmkiln->Signal(SIGTERM);
      EXPECT_EQ(vmkiln->Finish().Text(), "exit status 143");
      ExpectReleased(s, vmkiln->qemu);
      for (const auto& fifo : {definition::ConsoleInPath(definition::RunDir(s.name)), definition::ConsoleOutPath(definition::RunDir(s.name))})
        EXPECT_FALSE(fs::exists(fifo)) << fifo;
    }
    std::error_code ec;
    fs::remove_all(definition::LogDir(s.name), ec);
  }
  std::string log() const { return definition::ConsoleLogPath(s.name); }

  Scratch s;
  std::unique_ptr<Guest> vmkiln;
  std::unique_ptr<GuestCommands> commands;
};

// Attached through a terminal: the console's history, then the guest's shell answering what is
// typed; a reader without a terminal sees the same; a second terminal only reads until it takes the
// input over; Ctrl-] detaches, the terminal as it was; the guest runs on.
TEST_F(ConsoleTest, ATerminalTypesIntoTheGuestOthersReadAndCtrlBracketDetaches) {
  ASSERT_NO_FATAL_FAILURE(start());
  Terminal first({"--console", s.name});
  ASSERT_TRUE(first.WaitFor("Connected to the console of " + s.name + " (Ctrl-] detaches)."));
  ASSERT_TRUE(first.WaitFor("vmkiln-guest: ready")) << first.Screen();
  EXPECT_FALSE(sameSettings(first.Now(), first.Before())) << "the terminal is raw while attached";
  EXPECT_EQ(first.Now().c_lflag & (ICANON | ECHO), 0u);
  first.Type("echo hello-$((6*7))\r");
  ASSERT_TRUE(first.WaitFor("hello-42")) << first.Screen();

  // A reader without a terminal: the history, then what comes.
  Child reader(VMKILN_BINARY, {"--console", s.name});
  ASSERT_TRUE(reader.WaitFor("hello-42")) << reader.Output();
  // A second terminal reads only, and is told who types.
  Terminal second({"--console", s.name});
  ASSERT_TRUE(second.WaitFor("Its input is held by pid " + std::to_string(first.Pid()))) << second.Screen();
  second.Type("echo second-$((1+1))\r");
  first.Type("echo first-$((2+2))\r");
  ASSERT_TRUE(first.WaitFor("first-4")) << first.Screen();
  ASSERT_TRUE(second.WaitFor("first-4")) << second.Screen();
  ASSERT_TRUE(reader.WaitFor("first-4")) << reader.Output();
  EXPECT_THAT(first.Screen(), Not(HasSubstr("second-2")));

  // --take: the input changes hands, and the first terminal is told.
  Terminal third({"--console", "--take", s.name});
  ASSERT_TRUE(third.WaitFor("Connected to the console of "));
  ASSERT_TRUE(first.WaitFor("[vmkiln: the console's input was taken over by pid " + std::to_string(third.Pid()) + "]"));
  third.Type("echo third-$((3+3))\r");
  ASSERT_TRUE(first.WaitFor("third-6")) << first.Screen();

  // Ctrl-] detaches; the terminal is as it was.
  for (Terminal* t : {&first, &second, &third}) {
    t->Type("\x1d");
    EXPECT_EQ(t->Finish().Text(), "exit status 0") << t->Screen();
    EXPECT_THAT(t->Screen(), HasSubstr("Detached from the console of " + s.name + "."));
    EXPECT_TRUE(sameSettings(t->Now(), t->Before())) << "the terminal is restored";
  }
  (void)reader.Proc().Kill(SIGTERM);
  (void)reader.Finish();

  // The guest runs on without any client, and its console is logged.
  EXPECT_EQ(commands->Run("sync"), "done sync");
  Child status(VMKILN_BINARY, {"--status", s.name});
  EXPECT_EQ(status.Finish().Text(), "exit status 0");
  EXPECT_THAT(status.Output(), HasSubstr("\nconsole log: " + log() + "\n"));
  EXPECT_THAT(ReadFile(log()), HasSubstr("third-6"));
}

// A guest that writes without end: the log is rotated at its bound, one previous log kept, and the
// latest output is in the current one. A client that never reads holds neither the guest nor the
// other reader up, and is dropped.
TEST_F(ConsoleTest, TheLogStaysWithinItsBoundAndAClientThatDoesNotReadHoldsNothingUp) {
  ASSERT_NO_FATAL_FAILURE(start("console-log-size: 65536\n"));
  // Two clients of the console: one that reads everything, one that asks and then reads nothing.
  const auto attach = [&] {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string control = definition::ControlSocketPath(definition::RunDir(s.name));
    std::strncpy(addr.sun_path, control.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string ask = "{\"command\": \"console\"}\n";
    EXPECT_EQ(::write(fd.Get(), ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    return fd;
  };
  base::Fd idle = attach(), reader = attach();
  std::string read;
  // Reads what has come for the reader within `ms`; false at its end.
  const auto drain = [&](int ms) {
    pollfd p{reader.Get(), POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return true;
    char chunk[65536];
    const ssize_t n = ::read(reader.Get(), chunk, sizeof chunk);
    if (n <= 0) return false;
    read.append(chunk, static_cast<size_t>(n));
    return true;
  };

  std::string flooded;
  std::atomic<bool> over = false;
  std::thread guest([&] {
    flooded = commands->Run("flood 5", 120s);
    over = true;
  });
  while (!over) ASSERT_TRUE(drain(100)) << "the reader was cut off";
  guest.join();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(flooded, m, std::regex("done flood ([0-9]+)"))) << flooded;
  const long bytes = std::stol(m[1]);
  std::cout << "the guest wrote " << bytes << " bytes in 5 s\n";
  EXPECT_GT(bytes, 3 * 65536) << "more than the log's bound, to rotate it";
  EXPECT_EQ(commands->Run("sync"), "done sync");
  EXPECT_LE(fs::file_size(log()), 65536u);
  EXPECT_EQ(fs::file_size(definition::PreviousConsoleLogPath(s.name)), 65536u);
  // The reader has all of it, up to the log's last line.
  std::string last;
  {
    std::ifstream in(log());
    for (std::string l; std::getline(in, l);)
      if (!l.empty() && l.starts_with("flood ")) last = l;
  }
  ASSERT_FALSE(last.empty());
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (read.find(last) == std::string::npos && std::chrono::steady_clock::now() < until) ASSERT_TRUE(drain(100));
  EXPECT_NE(read.find(last), std::string::npos) << "the reader did not get the guest's last line";
  EXPECT_GE(read.size(), static_cast<size_t>(bytes));

  // The idle client is cut off: it could not have taken all that.
  char chunk[65536];
  size_t got = 0;
  for (;;) {
    pollfd p{idle.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the idle client was never cut off";
    const ssize_t n = ::read(idle.Get(), chunk, sizeof chunk);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_LT(got, static_cast<size_t>(bytes));
  // Every client gone, the guest runs on.
  reader.Close();
  EXPECT_EQ(commands->Run("flood 1", 60s).rfind("done flood ", 0), 0u);
}

}  // namespace
}  // namespace vmkiln::test
