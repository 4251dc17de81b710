// Start-up cost of the launcher and its memory while a guest runs. Run as root; it moves itself
// into a private network namespace with a bridge of its own.
//
//   bench_run_timing [N [GUEST_DIR]]     (default N 10; GUEST_DIR from scripts/build-tiny-guest.sh)
//
// For N runs of a paused, guest-less QEMU (TCG) with one disk and one NIC it measures, from the
// launcher's start:
//   monitor   until a second QMP monitor of that QEMU answers qmp_capabilities
//   ready     until the launcher's own QMP negotiation is done and it waits for QEMU
// and, for the same QEMU command line started directly (a tap device made beforehand), the time
// until the second monitor answers. It also reads the launcher's VmRSS while the guest runs; with
// GUEST_DIR, once more after the tiny guest has booted, together with the graceful shutdown time.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using vmkiln::base::Process;
using vmkiln::base::ProcessSpec;

namespace {

// Reads to end of file instead of asking for a size, which suits /proc files, whose size is
// reported as 0. A file that cannot be opened yields "", so the polling loops in main can call
// this before the file exists.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for the command to end: 0 on success, 1 when it failed, -1 when it could not be started.
// argv must hold at least the program.
int sh(const std::vector<std::string>& argv) {
  ProcessSpec launch;
  launch.program = argv[0];
  launch.args.assign(argv.begin() + 1, argv.end());
  auto p = Process::Start(launch);
  if (!p) return -1;
  auto st = (*p)->Wait();
  return st && st->Success() ? 0 : 1;
}

// Exits without unwinding main, so the temporary directory stays behind and the run.log that some
// messages point to can still be read.
void die(const std::string& what) {
  std::fprintf(stderr, "bench_run_timing: %s\n", what.c_str());
  std::exit(1);
}

void enter_private_netns() {
  // The mount namespace is needed because a sysfs mount shows the interfaces of the network
  // namespace it was mounted from, so /sys has to be mounted anew. Making the whole tree private
  // first keeps that unmount and mount from propagating to the host.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) die("unshare: " + std::string(std::strerror(errno)));
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  ::umount2("/sys", MNT_DETACH);
  ::mount("sysfs", "/sys", "sysfs", 0, nullptr);
  // The loopback interface of a new network namespace starts out down.
  sh({"ip", "link", "set", "lo", "up"});
}

// Connects, reads the greeting and negotiates; true once qmp_capabilities was answered.
bool monitor_answers(const std::string& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  vmkiln::base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  std::string buf;
  // Returns one line without its newline and leaves the bytes after it in buf for the next call. A
  // timeout, end of stream or read error gives "", which fails the searches below. The 10 s limit
  // applies to each poll, not to the whole line.
  auto read_line = [&] {
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      pollfd p{fd.Get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return std::string();
      char chunk[4096];
      ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
      if (n <= 0) return std::string();
      buf.append(chunk, static_cast<size_t>(n));
    }
  };
  if (read_line().find("QMP") == std::string::npos) return false;
  const char cmd[] = "{\"execute\": \"qmp_capabilities\"}\n";
  if (::write(fd.Get(), cmd, sizeof cmd - 1) != sizeof cmd - 1) return false;
  return read_line().find("return") != std::string::npos;
}

// In kB, or -1 when the status has no such line. Skipping the 6 characters of the key leaves a
// text like "   5120 kB", from which stol takes 5120.
long vmrss_kb(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = s.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(s.substr(at + 6));
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy because it sorts; v must not be empty. For an even count the median is the upper of
// the two middle values: with n = 10 it is v[5], the sixth smallest.
void report(const char* what, std::vector<double> v, const char* unit = "ms") {
  std::sort(v.begin(), v.end());
  std::printf("%-44s median %8.1f  min %8.1f  max %8.1f %s  (n=%zu)\n", what, v[v.size() / 2], v.front(), v.back(),
              unit, v.size());
}

// The log is opened for appending, so the output of successive runs collects in one run.log.
std::shared_ptr<Process> start(const std::string& program, std::vector<std::string> args, const std::string& dir) {
  vmkiln::base::Fd log(::open((dir + "/run.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  ProcessSpec launch;
  launch.program = program;
  launch.args = std::move(args);
  launch.stdoutFd = log.Get();
  launch.stderrFd = log.Get();
  auto p = Process::Start(launch);
  if (!p) die("start " + program + ": " + p.error().Text());
  return *p;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string guest = argc > 2 ? argv[2] : "";
  if (n <= 0) die("usage: bench_run_timing [N [GUEST_DIR]]");
  // The launcher is looked up beside this program's own binary, whatever the working directory or
  // PATH.
  const std::string vmkiln = fs::read_symlink("/proc/self/exe").parent_path() / "vmkiln";

  // Has to precede the bridge and tap commands: child processes inherit the namespace, so those
  // devices are created inside it.
  enter_private_netns();
  sh({"ip", "link", "add", "name", "brbench", "type", "bridge"});
  sh({"ip", "link", "set", "brbench", "up"});
  char tmpl[] = "/tmp/vkbXXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const std::string dir = tmpl;
  // mkdtemp's random suffix makes this name unique; it names the definition file and the directory
  // under /run/vmkiln removed at the end. mkdtemp creates the directory with mode 0700, hence the
  // chmod that lets other users enter.
  const std::string name = fs::path(dir).filename();
  ::chmod(dir.c_str(), 0755);
  fs::create_directory(dir + "/hosts");
  fs::create_directory(dir + "/tmp");
  ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
  if (sh({"qemu-img", "create", "-q", "-f", "qcow2", dir + "/disk.qcow2", "16M"}) != 0) die("qemu-img");
  const std::string mon = dir + "/mon.sock";

  // Rewrites the one definition file. `extra` is spliced into the additional-args list, so it must
  // begin with a comma. The temporary stream closes at the end of the statement, so the file is
  // complete before a launcher starts.
  auto definition = [&](int shutdown_timeout, const std::string& extra) {
    std::ofstream(dir + "/" + name + ".yml")
        << "enable-kvm: false\nram: 256M\nshutdown-timeout: " << shutdown_timeout << "\n"
           "drives: [{file: disk.qcow2, format: qcow2}]\n"
           "nics: [{tap: {bridge: brbench, mac-address: 52:54:00:12:34:56}, network: {addresses: [192.0.2.10/24]}}]\n"
           "dnsmasq-hostsdir: hosts\n"
           "additional-args: [-qmp, \"unix:"
        << mon << ",server,nowait\", -pidfile, " << dir << "/qemu.pid" << extra << "]\n";
  };

  // Through the launcher.
  std::vector<double> t_mon, t_ready, rss;
  std::vector<std::string> qemu_cmdline;
  definition(0, ", -S");  // the paused machine ignores the powerdown: killed at once
  for (int i = 0; i < n; ++i) {
    fs::remove(mon);
    fs::remove(dir + "/qemu.pid");
    const auto t0 = Clock::now();
    auto p = start(vmkiln, {dir + "/" + name + ".yml"}, dir);
    bool mon_ok = false, ready = false;
    // Both milestones are polled in one loop and each is recorded once, in whichever order they
    // come.
    while (!(mon_ok && ready)) {
      if (Clock::now() - t0 > 60s) die("no start within 60 s; see " + dir + "/run.log");
      // wchan names the kernel function a process sleeps in; do_wait is the one that waits for a
      // child.
      if (!ready && read_file("/proc/" + std::to_string(p->Pid()) + "/wchan") == "do_wait") {
        ready = true;
        t_ready.push_back(ms(Clock::now() - t0));
      }
      if (!mon_ok && monitor_answers(mon)) {
        mon_ok = true;
        t_mon.push_back(ms(Clock::now() - t0));
      }
      std::this_thread::sleep_for(200us);
    }
    rss.push_back(static_cast<double>(vmrss_kb(p->Pid())));
    // The first run's command line is kept for the direct starts further down.
    if (qemu_cmdline.empty()) {
      std::string pid = read_file(dir + "/qemu.pid");
      std::string raw = read_file("/proc/" + std::to_string(std::atoi(pid.c_str())) + "/cmdline");
      // The kernel ends each argument with a NUL: "-m\0256M\0" splits into "-m" at 0 and "256M" at
      // 3.
      for (size_t at = 0; at < raw.size();) {
        size_t end = raw.find('\0', at);
        qemu_cmdline.push_back(raw.substr(at, end - at));
        at = end + 1;
      }
    }
    (void)p->Kill(SIGTERM);
    auto st = p->Wait();
    // 143 is 128 + 15, the shell convention for an end by SIGTERM; any other code aborts the
    // benchmark.
    if (!st || st->code != 143) die("launcher ended with " + (st ? st->Text() : st.error().Text()));
  }

  // The same QEMU command line started directly, on a tap device made beforehand.
  std::vector<double> t_direct;
  // Made once, outside the timed loop, so t_direct contains no tap set-up.
  sh({"ip", "tuntap", "add", "dev", "vkbtap0", "mode", "tap", "user", "nobody", "group", "kvm"});
  sh({"ip", "link", "set", "vkbtap0", "master", "brbench", "up"});
  for (auto& a : qemu_cmdline) {
    // Swaps only the interface name: "tap,ifname=qtap3,script=no" becomes
    // "tap,ifname=vkbtap0,script=no". Without a following comma, the replacement runs to the end
    // of the argument.
    if (auto at = a.find("ifname=qtap"); at != std::string::npos) {
      auto end = a.find(',', at);
      a.replace(at, end - at, "ifname=vkbtap0");
    }
  }
  for (int i = 0; i < n; ++i) {
    fs::remove(mon);
    const auto t0 = Clock::now();
    auto p = start(qemu_cmdline[0], {qemu_cmdline.begin() + 1, qemu_cmdline.end()}, dir);
    // The same probe and pause as in the launcher loop, which keeps t_direct comparable with
    // t_mon.
    while (!monitor_answers(mon)) {
      if (Clock::now() - t0 > 60s) die("direct QEMU: no monitor within 60 s; see " + dir + "/run.log");
      std::this_thread::sleep_for(200us);
    }
    t_direct.push_back(ms(Clock::now() - t0));
    (void)p->Kill(SIGKILL);
    (void)p->Wait();
  }
  sh({"ip", "link", "del", "vkbtap0"});

  report("launcher start -> second monitor answers", t_mon);
  report("direct QEMU start -> second monitor answers", t_direct);
  report("launcher start -> launcher QMP ready", t_ready);
  report("launcher VmRSS, paused guest", rss, "kB");

  if (!guest.empty()) {
    // No -S here, so the guest really boots, and a 20 s shutdown timeout replaces the 0 of the
    // paused runs.
    definition(20, ", -kernel, " + guest + "/vmlinuz, -initrd, " + guest +
               "/initrd.img, -append, \"console=ttyS0 quiet\", -serial, \"file:" + dir + "/serial.log\"");
    fs::remove(dir + "/serial.log");
    const auto t0 = Clock::now();
    auto p = start(vmkiln, {dir + "/" + name + ".yml"}, dir);
    // The guest announces itself on the serial console, which QEMU writes to this file. Looking
    // every 50 ms limits the precision of the boot time to about that.
    while (read_file(dir + "/serial.log").find("vmkiln-guest: ready") == std::string::npos) {
      if (Clock::now() - t0 > 180s) die("the tiny guest did not boot within 180 s");
      std::this_thread::sleep_for(50ms);
    }
    const double boot = ms(Clock::now() - t0);
    const long kb = vmrss_kb(p->Pid());
    const auto t1 = Clock::now();
    (void)p->Kill(SIGTERM);
    auto st = p->Wait();
    std::printf("tiny guest: boot %.0f ms, launcher VmRSS %ld kB, SIGTERM -> launcher ended %.0f ms (%s)\n", boot, kb,
                ms(Clock::now() - t1), st ? st->Text().c_str() : "?");
  }
  // The private mount namespace still shares the host's /tmp and /run file systems, so both
  // directories have to be deleted explicitly.
  fs::remove_all(dir);
  fs::remove_all("/run/vmkiln/" + name);
  return 0;
}
