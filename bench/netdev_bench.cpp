// Time of bringing a guest's tap device up and down: N x (CreateQtap + AddDevToBridge), then
// N x (RemoveDevFromBridge + DestroyQtap), with the median and 90th percentile of each pair.
//
// Run as root: bench_netdev [N] (default 200). The program moves itself into a private network
// namespace first, so it never touches the host's interfaces and leaves nothing behind.

#include <fmt/format.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "netdev/netdev.h"

using namespace vmkiln;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_netdev: %s\n", what.c_str());
  std::exit(1);
}

// A bridge made with the bridge ioctls, up.
void makeBridge(const char* name) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) die("socket: " + std::string(std::strerror(errno)));
  if (ioctl(s, SIOCBRADDBR, name) != 0) die("SIOCBRADDBR: " + std::string(std::strerror(errno)));
  ifreq r{};
  std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &r) != 0) die("SIOCGIFFLAGS: " + std::string(std::strerror(errno)));
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  if (ioctl(s, SIOCSIFFLAGS, &r) != 0) die("SIOCSIFFLAGS: " + std::string(std::strerror(errno)));
  close(s);
}

void report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
  std::printf("%-40s n=%zu  median %8.1f us  p90 %8.1f us  max %8.1f us\n", what, us.size(), at(0.5), at(0.9),
              us.back());
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  if (n <= 0) die("usage: bench_netdev [N]");
  if (geteuid() != 0) die("needs root (network namespaces, tap devices)");
  if (unshare(CLONE_NEWNET) != 0) die("unshare: " + std::string(std::strerror(errno)));
  const char* br = "benchbr0";
  makeBridge(br);

  std::vector<netdev::Interface> devs;
  std::vector<double> up, down, create, add, remove, destroy;
  auto us = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); };
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto dev = netdev::CreateQtap("nobody");
    if (!dev) die(dev.error().Text());
    auto t1 = Clock::now();
    if (auto st = netdev::AddDevToBridge(br, *dev); !st) die(st.error().Text());
    auto t2 = Clock::now();
    up.push_back(us(t0, t2));
    create.push_back(us(t0, t1));
    add.push_back(us(t1, t2));
    devs.push_back(*dev);
  }
  for (const auto& dev : devs) {
    auto t0 = Clock::now();
    if (auto st = netdev::RemoveDevFromBridge(br, dev); !st) die(st.error().Text());
    auto t1 = Clock::now();
    if (auto st = netdev::DestroyQtap(dev, std::chrono::seconds(10)); !st) die(st.error().Text());
    auto t2 = Clock::now();
    down.push_back(us(t0, t2));
    remove.push_back(us(t0, t1));
    destroy.push_back(us(t1, t2));
  }
  report("CreateQtap + AddDevToBridge", up);
  report("RemoveDevFromBridge + DestroyQtap", down);
  report("  CreateQtap", create);
  report("  AddDevToBridge", add);
  report("  RemoveDevFromBridge", remove);
  report("  DestroyQtap", destroy);
  return 0;
}
