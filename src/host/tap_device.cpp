/*
 * Carries one tap device from creation to deletion, and finds it again from its record after the
 * process that made it is gone. Create makes the device, has it recorded, then joins it to the
 * bridge. Release undoes this in reverse order. Both work on the same three fields, and `joined`
 * tells Release whether there is a bridge step to undo. Reclaim rebuilds such an object from an
 * entry and the state of the host, then ends in the same Release. Plan only describes what a start
 * would make.
 */
#include "host/tap_device.h"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "definition/names.h"
#include "netdev/netdev.h"

namespace vmkiln::host {
namespace {

// A name vmkiln gives a tap device: "qtap" and hexadecimal digits (netdev's CreateQtap).
bool qtapName(const std::string& name) {
  // "qtap" alone is too short, and 15 characters (4 plus 11 digits) are the most that pass.
  // CreateQtap writes lower-case digits, so qtap1f passes and qtap1F does not.
  constexpr std::string_view prefix = "qtap";
  return name.size() > prefix.size() && name.size() < IFNAMSIZ && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

TapDevice::TapDevice(std::string bridgeName, netdev::Interface dev, bool port)
    : bridge(std::move(bridgeName)), device(std::move(dev)), joined(port) {}

// A zero timeout means one attempt at the deletion, so the destructor does not wait for a process
// that holds the device.
TapDevice::~TapDevice() { (void)Release(Duration::zero()); }

base::Status TapDevice::Create(const definition::NIC& nic, const std::string& owner, const Recorder& record) {
  if (device || !nic.tap || nic.tap->bridge.empty()) return {};
  device = TRY(netdev::CreateQtap(owner, std::string(definition::kTapGroup)));
  // Set before `record` runs: Entry gives the name and the bridge together, and Reclaim later
  // compares the recorded bridge with the real one.
  bridge = nic.tap->bridge;
  joined = false;
  if (record) {
    // Recorded before it joins, so that a launcher that ends between the two steps leaves an entry
    // Reclaim can find the device by.
    if (auto st = record(); !st) {
      (void)deleteUnjoined();
      return st;
    }
  }
  auto added = netdev::AddDevToBridge(bridge, *device);
  // This also covers a device that was added but could not be brought up: the kernel takes a
  // deleted device out of its bridge.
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
  // Reached only after the deletion; on a failure the device stays held and a later Release tries
  // again.
  device.reset();
  return true;
}

base::Status TapDevice::Release(Duration timeout) {
  if (!device) return {};
  if (!joined) {
    // An error returns here with `device` still set, so Held stays true and the caller can call
    // Release again.
    TRY(netdev::DestroyQtap(*device, timeout));
    device.reset();
    return {};
  }
  // The timeout does not cover this step; it bounds only the wait in DestroyQtap.
  if (auto st = netdev::RemoveDevFromBridge(bridge, *device); !st) {
    // A bridge deleted while the guest ran took its ports with it: the device is in no bridge and
    // only has to be deleted.
    const bool bridgeGone = ::if_nametoindex(bridge.c_str()) == 0 && errno == ENODEV;
    // `joined` is still true on this return, so the next Release starts with the bridge again.
    if (!bridgeGone) return st;
  }
  // Out of its bridge now, also when the deletion has to be tried again.
  joined = false;
  TRY(netdev::DestroyQtap(*device, timeout));
  device.reset();
  return {};
}

namespace {

constexpr const char* kNameKey = "name";
constexpr const char* kBridgeKey = "bridge";

// The text an entry holds under `key`; empty when it holds none.
std::string entryText(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

nlohmann::json TapDevice::Entry() const {
  // Without a device the name is empty, which Reclaim takes as nothing to do.
  return {{kNameKey, device ? device->name : ""}, {kBridgeKey, bridge}};
}

std::string TapDevice::NameOf(const nlohmann::json& entry) { return entryText(entry, kNameKey); }

Reclaimed TapDevice::Reclaim(const nlohmann::json& entry, const ResourceContext&) {
  const std::string name = entryText(entry, kNameKey), recordedBridge = entryText(entry, kBridgeKey);
  if (name.empty()) return {};
  const std::string what = "tap device " + name;
  if (!qtapName(name)) return {what, base::Fail(Untouched("not a name vmkiln gives a tap device (qtapHEX)"))};
  unsigned index = ::if_nametoindex(name.c_str());
  // The device is already gone, so there is nothing to report.
  if (index == 0) return {};
  const std::string sys = "/sys/class/net/" + name;
  // The tun driver gives its interfaces a tun_flags attribute; another kind of interface that
  // merely has a qtap name is left alone.
  if (::access((sys + "/tun_flags").c_str(), F_OK) != 0) return {what, base::Fail(Untouched("not a tap device"))};
  // The bridge it is a port of now, if any.
  std::string master;
  // sysfs links `master` to the directory of the bridge, whose last component is the bridge's
  // name.
  if (std::error_code ec; std::filesystem::is_symlink(sys + "/master", ec))
    master = std::filesystem::read_symlink(sys + "/master", ec).filename();
  // Recorded on br0 but now a port of br1, the device is left alone; in no bridge at all, it is
  // still reclaimed.
  if (!master.empty() && master != recordedBridge)
    return {what, base::Fail(Untouched(fmt::format("a port of bridge {}, not of {}", master,
                                                   recordedBridge.empty() ? "none" : recordedBridge)))};
  // `joined` comes from what the host shows now, not from the entry, so Release skips the bridge
  // step for a device that is in none.
  auto tap = std::make_unique<TapDevice>(recordedBridge, netdev::Interface{static_cast<int>(index), name}, !master.empty());
  // The object goes back with the error, so the device keeps an owner that can try again.
  if (auto st = tap->Release(Duration::zero()); !st) return {what, st, std::move(tap)};
  return {what, {}};
}

std::vector<Planned> TapDevice::Plan(const definition::Definition& def, const ResourceContext&) {
  std::vector<Planned> items;
  const std::string group(definition::kTapGroup);
  for (size_t i = 0; i < def.nics.size(); ++i) {
    const std::string bridge = def.nics[i].tap ? def.nics[i].tap->bridge : "";
    Planned p{.nic = i};
    // A NIC without a bridge still gets its item, with a null tap, so that the plan shows the
    // start failing there.
    p.fields = {{"tap", bridge.empty() ? nlohmann::json(nullptr) : nlohmann::json(kPlannedName)},
                {"bridge", bridge},
                {"owner", def.runAs},
                {"group", group}};
    p.text = bridge.empty() ? "no tap device (no tap record or bridge): the start fails"
                            : fmt::format("tap device {} (named at start) on bridge {}, owner {}, group {}", kPlannedName,
                                          bridge, def.runAs.empty() ? "(none)" : def.runAs, group);
    items.push_back(std::move(p));
  }
  return items;
}

}  // namespace vmkiln::host
