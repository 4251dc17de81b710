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
#include <vector>

#include <gtest/gtest.h>

namespace vmkiln::test {

std::string unique_bridge() {
  static int n = 0;
  return "tbr" + std::to_string(++n);
}

std::string sysfs(const std::string& dev, const std::string& attr) {
  std::ifstream in("/sys/class/net/" + dev + "/" + attr);
  std::string s;
  if (!in || !std::getline(in, s)) return "";
  return s;
}

long sysfs_number(const std::string& dev, const std::string& attr) {
  std::string s = sysfs(dev, attr);
  if (s.empty()) return -1;
  return std::strtol(s.c_str(), nullptr, 0);
}

std::string master_of(const std::string& dev) {
  char buf[256];
  std::string link = "/sys/class/net/" + dev + "/master";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "";
  std::string target(buf, static_cast<size_t>(n));
  return target.substr(target.rfind('/') + 1);
}

std::string all_links() {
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
int attach(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  req.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &req) < 0) {
    int err = errno;
    close(fd);
    return -err;
  }
  return fd;
}
}  // namespace

base::Fd attach_tap(const std::string& name) {
  int fd = attach(name);
  if (fd < 0) ADD_FAILURE() << "attach " << name << ": " << std::strerror(-fd);
  return base::Fd(fd);
}

TapHolder::TapHolder(const std::string& name) {
  int ready[2], rel[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(rel, O_CLOEXEC) != 0) std::abort();
  pid_ = fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    close(ready[0]);
    close(rel[1]);
    int fd = attach(name);
    int err = fd < 0 ? -fd : 0;
    (void)!write(ready[1], &err, sizeof err);
    char c;
    (void)!read(rel[0], &c, 1);  // returns when the parent releases or ends
    _exit(0);
  }
  close(ready[1]);
  close(rel[0]);
  release_fd_ = rel[1];
  int err = -1;
  if (read(ready[0], &err, sizeof err) != sizeof err) err = -1;
  close(ready[0]);
  if (err != 0) ADD_FAILURE() << "holder could not attach to " << name << ": " << std::strerror(err);
}

void TapHolder::release() {
  if (pid_ < 0) return;
  close(release_fd_);
  int st;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

TapHolder::~TapHolder() { release(); }

}  // namespace vmkiln::test
