// The host side of a NIC: its tap device and its dnsmasq hosts file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "netdev/netdev.h"
#include "vm/nic.h"

namespace vmkiln::vm {

namespace {

std::string hostsFile(const std::string& hostsdir, const std::string& name, int64_t idx) {
  return base::paths::Join({hostsdir, fmt::format("{}-{}", name, idx)});
}

}  // namespace

base::Status NIC::create(const std::string& owner) {
  if (device || !Tap || Tap->Bridge.empty()) return {};
  auto dev = netdev::CreateQtap(owner);
  if (!dev) return base::Fail(dev.error());
  // Remembered before the bridge step, so that destroy() can still reach a device whose bridge
  // step failed.
  device = *dev;
  auto added = netdev::AddDevToBridge(Tap->Bridge, *device);
  if (!added) {
    // destroy() starts by leaving the bridge, which fails for a bridge that cannot be found or a
    // device that never joined it; nothing holds the new device yet, so delete it here instead of
    // leaving it on the host.
    if (netdev::DestroyQtap(*device, std::chrono::nanoseconds::zero())) device.reset();
  }
  return added;
}

base::Status NIC::destroy(std::chrono::nanoseconds timeout) {
  if (!device || !Tap || Tap->Bridge.empty()) return {};
  if (auto st = netdev::RemoveDevFromBridge(Tap->Bridge, *device); !st) return st;
  if (auto st = netdev::DestroyQtap(*device, timeout); !st) return st;
  device.reset();
  return {};
}

base::Status NIC::dnsmasqHosts(const std::string& hostsdir, const std::string& name, int64_t idx) const {
  if (Network.DnsmasqSkip) return {};
  std::string path = hostsFile(hostsdir, name, idx);
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return base::Fail(base::SysError("open", path));
  for (const auto& addr : Network.Addresses) {
    std::string_view a = addr;
    a = a.substr(0, a.find('/'));
    if (auto st = base::WriteAll(fd.Get(), fmt::format("{} {}\n", a, name), path); !st) return st;
  }
  (void)fd.Close();
  return {};
}

base::Status NIC::dnsmasqClose(const std::string& hostsdir, const std::string& name, int64_t idx) const {
  std::string path = hostsFile(hostsdir, name, idx);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::SysError("remove", path));
  return {};
}

}  // namespace vmkiln::vm
