#pragma once
// The tap device of one NIC, a port of the NIC's bridge.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "definition/definition.h"
#include "host/resource.h"
#include "netdev/interface.h"

namespace vmkiln::host {

// Owns nothing until Create made a device and nothing again after a successful Release; a device
// still owned when the owner goes is taken out of its bridge and deleted without waiting, errors
// ignored.
class TapDevice final : public Resource {
 public:
  static constexpr std::string_view kKind = "taps";

  TapDevice() = default;
  // Takes over `device`, made elsewhere for `bridge`, and a port of it when `joined`.
  TapDevice(std::string bridge, netdev::Interface device, bool joined = true);
  ~TapDevice() override;

  // Makes the device of `nic`, owned by the user `owner` and the group kvm, and makes it a port of
  // the NIC's bridge. Does nothing when a device is owned already or the NIC has no tap record or
  // no bridge. `record` is called as soon as the device exists, before it joins its bridge. A
  // device that cannot be recorded or cannot join its bridge is deleted again at once.
  base::Status Create(const definition::NIC& nic, const std::string& owner, const Recorder& record = nullptr);

  // Takes the device out of its bridge (when it joined one) and deletes it, waiting up to `timeout`
  // while another process still holds it; a device whose bridge no longer exists is deleted all the
  // same.
  base::Status Release(Duration timeout) override;

  const std::optional<netdev::Interface>& Device() const { return device; }
  const std::string& Bridge() const { return bridge; }

  std::string_view Kind() const override { return kKind; }
  bool Held() const override { return device.has_value(); }
  // {"name": DEVICE, "bridge": BRIDGE}
  nlohmann::json Entry() const override;

  // Takes the device an entry names out of its bridge and deletes it, without waiting, when it is
  // a tap device named as vmkiln names them (qtapHEX) and a port of the recorded bridge or of none.
  // A device that cannot be deleted now (another process holds it) stays held by the owner
  // returned, out of its bridge.
  static Reclaimed Reclaim(const nlohmann::json& entry, const ResourceContext& context);
  // The device name an entry holds; empty when it holds none.
  static std::string NameOf(const nlohmann::json& entry);
  // A tap device per NIC with a bridge, its name drawn at start (kPlannedName), its owner and
  // group; a NIC without one fails the start.
  static std::vector<Planned> Plan(const definition::Definition& def, const ResourceContext& context);
  // What stands for the name a start draws at random.
  static constexpr std::string_view kPlannedName = "qtapHEX";

 private:
  // Deletes a device that never joined its bridge, at once; true when it is gone.
  bool deleteUnjoined();

  std::string bridge;
  std::optional<netdev::Interface> device;
  bool joined = false;  // the device is a port of `bridge` (or was made elsewhere and may be)
};

}  // namespace vmkiln::host
