#include "host/tap_device.h"

#include <net/if.h>

#include <cerrno>
#include <utility>

#include "definition/names.h"
#include "netdev/netdev.h"

namespace vmkiln::host {

TapDevice::TapDevice(std::string bridgeName, netdev::Interface dev)
    : bridge(std::move(bridgeName)), device(std::move(dev)), joined(true) {}

TapDevice::~TapDevice() { (void)Release(Duration::zero()); }

base::Status TapDevice::Create(const definition::NIC& nic, const std::string& owner, const Recorder& record) {
  if (device || !nic.tap || nic.tap->bridge.empty()) return {};
  auto dev = netdev::CreateQtap(owner, std::string(definition::kTapGroup));
  if (!dev) return base::Fail(dev.error());
  bridge = nic.tap->bridge;
  device = *dev;
  joined = false;
  if (record) {
    if (auto st = record(); !st) {
      (void)deleteUnjoined();
      return st;
    }
  }
  auto added = netdev::AddDevToBridge(bridge, *device);
  if (!added) {
    (void)deleteUnjoined();
    return added;
  }
  joined = true;
  return {};
}

bool TapDevice::deleteUnjoined() {
  // Nothing holds a device that was just made: it goes without waiting.
  if (!netdev::DestroyQtap(*device, Duration::zero())) return false;
  device.reset();
  return true;
}

base::Status TapDevice::Release(Duration timeout) {
  if (!device) return {};
  if (!joined) {
    if (auto st = netdev::DestroyQtap(*device, timeout); !st) return st;
    device.reset();
    return {};
  }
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

nlohmann::json TapDevice::Entry() const { return {{"name", device ? device->name : ""}, {"bridge", bridge}}; }

Reclaimed TapDevice::Reclaim(const nlohmann::json& entry) {
  if (!entry.is_object()) return {};
  auto text = [&entry](const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string name = text("name");
  if (name.empty()) return {};
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return {};
  TapDevice tap(text("bridge"), netdev::Interface{static_cast<int>(index), name});
  auto st = tap.Release(Duration::zero());
  // What could not be deleted now stays on the host.
  tap.Forget();
  return {"tap device " + name, st};
}

}  // namespace vmkiln::host
