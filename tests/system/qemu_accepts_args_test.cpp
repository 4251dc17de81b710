// Real QEMU accepts the argument list built for a definition that uses every option: it starts
// (paused), opens the tap devices, drops to the run-as user and answers on its QMP socket.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/netns.h"
#include "definition/definition.h"
#include "vm/qemu_args.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ASSERT_EQ returns from this helper only, so after a failed command the test is marked failed but
// its caller carries on.
void runOrFail(const std::vector<std::string>& argv) {
  std::string out;
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  ASSERT_EQ(vmkiln::test::Run(argv, &out), 0) << cmd << ": " << out;
}

// A started QEMU; killed and reaped when the test ends, whatever happened.
struct Qemu {
  pid_t pid = -1;
  std::string log;  // its standard output and error

  // Set `log` first, since the child opens it. A failed fork leaves `pid` at -1 for the caller to
  // check; a failed exec shows up later as exit status 127. execv searches no PATH, so the first
  // argument must be a path.
  void start(const std::vector<std::string>& args) {
    pid = fork();
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      // The pointers borrow the strings in `args`, which stay alive until the exec replaces the
      // process.
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // _exit skips the exit handlers and stdio buffers that the child copied from the test
      // process.
      _exit(127);
    }
  }
  // Whether it has ended; `status` then holds its wait status.
  bool ended(int& status) {
    // `status` is left untouched here, so callers should initialise it.
    if (pid <= 0) return true;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // A reaped pid can be reused by the kernel; clearing it keeps the destructor from killing a
      // stranger.
      pid = -1;
      return true;
    }
    return false;
  }
  ~Qemu() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A QMP line reader on a connected unix socket.
struct QmpConn {
  int fd = -1;
  // Bytes read but not yet returned: one read may bring several lines or only part of one.
  std::string buf;
  ~QmpConn() {
    if (fd >= 0) close(fd);
  }
  // The next line, or "" when the peer closed or nothing came before the deadline.
  std::string line() {
    // One deadline covers the whole line, however many reads it takes.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      // The buffer is searched before polling, because a line already read would not wake poll.
      // With "a\nb" buffered, this returns "a" and keeps "b" for the next call.
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{fd, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the check above decides whether
      // time is up.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
  // Sends a command and returns the first reply line that is not an event.
  std::string execute(const std::string& cmd) {
    // `cmd` is inserted without escaping or arguments, so it must be a plain command name:
    // query-status gives {"execute":"query-status"}.
    std::string msg = R"({"execute":")" + cmd + "\"}\n";
    if (write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return "";
    for (;;) {
      // Events can arrive ahead of the reply. Each skipped line gives the next one a fresh 60
      // seconds.
      std::string l = line();
      if (l.empty() || l.find("\"event\"") == std::string::npos) return l;
    }
  }
};

class QemuAcceptsArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vmkqXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // mkdtemp creates the directory with mode 0700, which would shut out QEMU once it runs as
    // nobody.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw and the taps are still deleted.
    std::error_code ec;
    fs::remove_all(dir, ec);
    // The test body's locals are gone by now, so QEMU has been killed and no longer holds the
    // taps.
    for (const auto& tap : taps) vmkiln::test::Run({"ip", "link", "del", tap});
  }
  void makeTap(const std::string& name, const std::string& bridge) {
    // Naming a user and group lets a process without network privileges attach to the tap. The
    // device is persistent, so it is recorded for TearDown.
    runOrFail({"ip", "tuntap", "add", "dev", name, "mode", "tap", "user", "nobody", "group", "kvm"});
    taps.push_back(name);
    runOrFail({"ip", "link", "set", name, "master", bridge, "up"});
  }
  std::string dir;
  std::vector<std::string> taps;
};

TEST_F(QemuAcceptsArgs, EveryOptionStartsAndAnswersQMP) {
  // The bridge must exist before makeTap attaches devices to it.
  vmkiln::test::MakeBridge("vmkbr0");
  makeTap("qtapa1", "vmkbr0");
  makeTap("qtapa2", "vmkbr0");

  runOrFail({"qemu-img", "create", "-q", "-f", "qcow2", dir + "/disk.qcow2", "16M"});
  // QEMU separates option fields with commas, so this image opens only if the builder escapes the
  // one in its name.
  runOrFail({"qemu-img", "create", "-q", "-f", "raw", dir + "/data,1.img", "1M"});
  fs::create_directories(dir + "/images");
  runOrFail({"qemu-img", "create", "-q", "-f", "raw", dir + "/images/scratch.img", "1M"});
  fs::create_directories(dir + "/seed");
  // The temporary stream closes at the end of this statement, so the content is on disk before
  // genisoimage reads it.
  std::ofstream(dir + "/seed/meta-data") << "instance-id: every\n";
  runOrFail({"genisoimage", "-quiet", "-output", dir + "/seed.iso", "-volid", "CIDATA", "-joliet", "-rock",
             dir + "/seed"});
  // The console's FIFOs, which the launcher makes before QEMU starts.
  runOrFail({"mkfifo", dir + "/console.in", dir + "/console.out"});

  // Relative image paths resolve beside the definition; one path holds a comma.
  const std::string definition = R"(
machine-type: q35
enable-kvm: false
run-as: nobody
cpu-model: qemu64
cpus: 2
ram: 256M
boot:
  menu: on
  order: cd
  once: ""
vnc-display: unix:VNCSOCK
drives:
  - file: disk.qcow2
    cache: writeback
    format: qcow2
    backup: true
  - file: data,1.img
    interface: ide
    media: disk
    snapshot: true
    format: raw
  - file: DIR/images/../images/scratch.img
    interface: none
    cache: unsafe
    format: raw
nics:
  - tap:
      bridge: vmkbr0
      mac-address: 52-54-00-AB-CD-EF
  - tap:
      bridge: vmkbr0
      mac-address: 5254.0012.3456
      model: e1000
cloud-init: {}
guest-agent: true
console: true
additional-args:
  - -rtc
  - base=utc
)";
  std::string text = definition;
  // The directory is known only at run time, so placeholders stand in the literal: DIR/images
  // becomes /tmp/vmkq.../images.
  for (auto [key, value] : {std::pair<std::string, std::string>{"VNCSOCK", dir + "/vnc.sock"}, {"DIR", dir}})
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);

  vmkiln::definition::Definition def;
  auto decoded = vmkiln::definition::DecodeDefinition(text, def);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  ASSERT_EQ(def.nics.size(), 2u);
  // every.yml is never written; its path only supplies the directory for relative images. The
  // console path is a prefix: QEMU's pipe device adds .in and .out, matching the FIFOs made above.
  const vmkiln::vm::QemuHostFacts host{.name = "every",
                                       .file = dir + "/every.yml",
                                       .qmpsocket = dir + "/qmp.sock",
                                       .agentSocket = dir + "/qga.sock",
                                       .consolePipe = dir + "/console",
                                       .seedImage = dir + "/seed.iso",
                                       .taps = {"qtapa1", "qtapa2"}};

  auto args = vmkiln::vm::QemuArgs(def, host);
  ASSERT_TRUE(args.has_value()) << args.error().Text();

  std::vector<std::string> argv{"/usr/bin/qemu-system-x86_64"};
  argv.insert(argv.end(), args->begin(), args->end());
  // -S keeps the virtual CPUs stopped, so no guest code runs and query-status must report running
  // as false.
  argv.push_back("-S");
  Qemu qemu;
  qemu.log = dir + "/qemu.log";
  qemu.start(argv);
  ASSERT_GT(qemu.pid, 0);
  std::string cmdline;
  for (const auto& a : argv) cmdline += a + " ";

  // The socket appears some time after the start; QEMU ending first means it rejected something.
  QmpConn qmp;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    int status = 0;
    // Checked before each connection attempt, so a rejected argument fails at once with QEMU's own
    // output instead of after 60 seconds.
    ASSERT_FALSE(qemu.ended(status)) << "QEMU ended: "
                                     << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                           : "signal " + std::to_string(WTERMSIG(status)))
                                     << "\n"
                                     << cmdline << "\n" << vmkiln::test::ReadFile(qemu.log);
    qmp.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(qmp.fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(addr.sun_path, host.qmpsocket.c_str(), sizeof addr.sun_path - 1);
    if (connect(qmp.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    close(qmp.fd);
    // Reset so that the QmpConn destructor does not close the same number again if an assertion
    // below ends the test.
    qmp.fd = -1;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no QMP socket\n" << vmkiln::test::ReadFile(qemu.log);
    std::this_thread::sleep_for(50ms);
  }

  // QEMU sends its greeting on connection; left unread, it would be taken for the reply to the
  // first command.
  EXPECT_NE(qmp.line().find("QMP"), std::string::npos);
  // QMP refuses other commands until capabilities have been negotiated.
  EXPECT_NE(qmp.execute("qmp_capabilities").find("\"return\""), std::string::npos);
  std::string status = qmp.execute("query-status");
  EXPECT_NE(status.find("\"return\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"running\": false"), std::string::npos) << status;

  // Privileges dropped to run-as, and both tap devices held by QEMU.
  std::string proc = vmkiln::test::ReadFile("/proc/" + std::to_string(qemu.pid) + "/status");
  // The four numbers are the real, effective, saved and filesystem user ids; all must be nobody's
  // 65534, or root could be regained.
  EXPECT_NE(proc.find("\nUid:\t65534\t65534\t65534\t65534"), std::string::npos) << proc;
  std::string held;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(qemu.pid) + "/fdinfo"))
    held += vmkiln::test::ReadFile(e.path());
  // The kernel lists the attached interface as "iff:" in a tun descriptor's fdinfo, so a match
  // shows that QEMU itself has the tap open.
  EXPECT_NE(held.find("iff:\tqtapa1"), std::string::npos);
  EXPECT_NE(held.find("iff:\tqtapa2"), std::string::npos);
}

}  // namespace
