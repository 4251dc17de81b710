// The host side of a NIC: its tap device and its dnsmasq hosts file.

#include "vm/nic.h"

#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "netdev/netdev.h"

namespace vmkiln::vm {

TapDevice TapDevice::Adopt(std::string bridge, netdev::Interface device) {
  TapDevice t;
  t.bridge = std::move(bridge);
  t.device = std::move(device);
  return t;
}

TapDevice::TapDevice(TapDevice&& o) noexcept
    : bridge(std::move(o.bridge)), device(std::exchange(o.device, std::nullopt)) {}

TapDevice& TapDevice::operator=(TapDevice&& o) noexcept {
  if (this != &o) {
    (void)Destroy(std::chrono::nanoseconds::zero());
    bridge = std::move(o.bridge);
    device = std::exchange(o.device, std::nullopt);
  }
  return *this;
}

TapDevice::~TapDevice() { (void)Destroy(std::chrono::nanoseconds::zero()); }

base::Status TapDevice::Create(const NIC& nic, const std::string& owner,
                              const std::function<void(const netdev::Interface&)>& created) {
  if (device || !nic.Tap || nic.Tap->Bridge.empty()) return {};
  auto dev = netdev::CreateQtap(owner);
  if (!dev) return base::Fail(dev.error());
  bridge = nic.Tap->Bridge;
  device = *dev;
  if (created) created(*device);
  auto added = netdev::AddDevToBridge(bridge, *device);
  if (!added) {
    // Leaving the bridge fails for a bridge that cannot be found or a device that never joined it;
    // nothing holds the new device yet, so delete it here instead of leaving it on the host.
    if (netdev::DestroyQtap(*device, std::chrono::nanoseconds::zero())) device.reset();
  }
  return added;
}

base::Status TapDevice::Destroy(std::chrono::nanoseconds timeout) {
  if (!device) return {};
  if (auto st = netdev::RemoveDevFromBridge(bridge, *device); !st) {
    // A bridge deleted while the guest ran took its ports with it: the device is in no bridge and
    // only has to be deleted.
    const bool bridgeGone = ::if_nametoindex(bridge.c_str()) == 0 && errno == ENODEV;
    if (!bridgeGone) return st;
  }
  if (auto st = netdev::DestroyQtap(*device, timeout); !st) return st;
  device.reset();
  return {};
}

std::string hostsFile(const std::string& hostsdir, const std::string& name, int64_t idx) {
  return base::paths::Join({hostsdir, fmt::format("{}-{}", name, idx)});
}

std::string hostsLines(const NIC& nic, const std::string& name) {
  std::string out;
  for (const auto& addr : nic.Network.Addresses) out += fmt::format("{} {}\n", addr.substr(0, addr.find('/')), name);
  return out;
}

base::Status dnsmasqHosts(const NIC& nic, const std::string& hostsdir, const std::string& name, int64_t idx) {
  if (nic.Network.DnsmasqSkip) return {};
  return base::WriteFile(hostsFile(hostsdir, name, idx), hostsLines(nic, name));
}

base::Status dnsmasqClose(const std::string& hostsdir, const std::string& name, int64_t idx) {
  return base::RemoveFile(hostsFile(hostsdir, name, idx));
}

}  // namespace vmkiln::vm
