/*
 * Reads the state of network interfaces from /sys/class/net and keeps tap devices busy for tests.
 * The readers return an empty string or -1 instead of failing, so a test can ask about a device
 * that is gone. A tap is held either by a descriptor in the test process or by a forked child,
 * which reports over one pipe and waits on a second until its holder is released.
 */
#include "tap_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace vmkiln::test {

std::string UniqueBridge() {
  static int n = 0;
  return "tbr" + std::to_string(++n);
}

std::string Sysfs(const std::string& dev, const std::string& attr) {
  std::ifstream in("/sys/class/net/" + dev + "/" + attr);
  std::string s;
  if (!in || !std::getline(in, s)) return "";
  return s;
}

long SysfsNumber(const std::string& dev, const std::string& attr) {
  std::string s = Sysfs(dev, attr);
  if (s.empty()) return -1;
  // Base 0 takes the base from the prefix: "0x1003" gives 4099 and "65534" stays decimal.
  return std::strtol(s.c_str(), nullptr, 0);
}

std::string MasterOf(const std::string& dev) {
  char buf[256];
  std::string link = "/sys/class/net/" + dev + "/master";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "";
  std::string target(buf, static_cast<size_t>(n));
  // The link's target is a path ending in the bridge's name, so "../tbr1" gives "tbr1".
  return target.substr(target.rfind('/') + 1);
}

std::string AllLinks() {
  std::vector<std::string> names;
  if (DIR* d = opendir("/sys/class/net")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (auto& n : names) out += n + " ";
  return out;
}

namespace {

// A descriptor attached to the tap device `name`, or the errno of the failure.
std::variant<base::Fd, int> attach(const std::string& name) {
  base::Fd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return errno;
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  req.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (ioctl(fd.Get(), TUNSETIFF, &req) < 0) return errno;
  return fd;
}

// A pipe's read and write ends; aborts when none can be made.
std::pair<base::Fd, base::Fd> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {base::Fd(fds[0]), base::Fd(fds[1])};
}

}  // namespace

base::Fd AttachTap(const std::string& name) {
  auto attached = attach(name);
  if (auto* fd = std::get_if<base::Fd>(&attached)) return std::move(*fd);
  ADD_FAILURE() << "attach " << name << ": " << std::strerror(std::get<int>(attached));
  return base::Fd();
}

TapHolder::TapHolder(const std::string& name) {
  auto [readyR, readyW] = makePipe();
  auto [releaseR, releaseW] = makePipe();
  pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    readyR.Reset();
    // The child must drop its own copy of the write end, or its read below would never see end of
    // file.
    releaseW.Reset();
    auto attached = attach(name);
    int err = std::holds_alternative<int>(attached) ? std::get<int>(attached) : 0;
    (void)!write(readyW.Get(), &err, sizeof err);
    char c;
    (void)!read(releaseR.Get(), &c, 1);  // returns when the parent releases or ends
    _exit(0);
  }
  // With the parent's copy closed, a child that dies before reporting ends the read below instead
  // of blocking it.
  readyW.Reset();
  releaseR.Reset();
  releaseFd = std::move(releaseW);
  int err = -1;
  if (read(readyR.Get(), &err, sizeof err) != sizeof err) err = -1;
  if (err != 0) ADD_FAILURE() << "holder could not attach to " << name << ": " << std::strerror(err);
}

void TapHolder::Release() {
  if (pid < 0) return;
  // Closing the pipe wakes the child and has to come before waitpid, which would otherwise wait
  // forever. Once the child is reaped, its hold on the tap is gone too.
  releaseFd.Reset();
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

TapHolder::~TapHolder() { Release(); }

}  // namespace vmkiln::test
