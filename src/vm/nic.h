#pragma once
// A NIC's host side and its command line: the tap device on its bridge, the dnsmasq hosts file,
// and the -nic option.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "netdev/interface.h"
#include "vm/definition.h"

namespace vmkiln::vm {

// The tap device of one NIC, a port of the NIC's bridge. Move-only. Owns nothing until Create made
// a device and nothing again after a successful Destroy; a device still owned when the owner goes
// is taken out of its bridge and deleted without waiting, errors ignored.
class TapDevice {
 public:
  TapDevice() = default;
  // Takes over `device`, a port of `bridge` made elsewhere.
  static TapDevice Adopt(std::string bridge, netdev::Interface device);

  TapDevice(TapDevice&& o) noexcept;
  TapDevice& operator=(TapDevice&& o) noexcept;
  TapDevice(const TapDevice&) = delete;
  TapDevice& operator=(const TapDevice&) = delete;
  ~TapDevice();

  // Makes the device of `nic`, owned by the user `owner` and the group kvm, and makes it a port of
  // the NIC's bridge. Does nothing when a device is owned already or the NIC has no tap record or
  // no bridge. A device that cannot join its bridge is deleted again at once.
  // `created` hears of the device as soon as it exists, before it joins its bridge.
  base::Status Create(const NIC& nic, const std::string& owner,
                      const std::function<void(const netdev::Interface&)>& created = nullptr);

  // Takes the device out of its bridge and deletes it, waiting up to `timeout` while another
  // process still holds it; a device whose bridge no longer exists is deleted all the same. On
  // failure the device stays owned. Does nothing when nothing is owned.
  base::Status Destroy(std::chrono::nanoseconds timeout);

  const std::optional<netdev::Interface>& Device() const { return device; }
  const std::string& Bridge() const { return bridge; }

 private:
  std::string bridge;
  std::optional<netdev::Interface> device;
};

// "-nic" and the option string of `nic`, whose tap device is `device` (none when no device was
// made for it).
base::Result<std::vector<std::string>> qemuArgs(const NIC& nic, const std::optional<std::string>& device);

// The hosts file of the NIC at 1-based position `idx` of the VM `name`: hostsdir/NAME-IDX.
std::string hostsFile(const std::string& hostsdir, const std::string& name, int64_t idx);

// The lines of the NIC's hosts file: one "ADDRESS NAME" line per static address, its prefix
// length left out.
std::string hostsLines(const NIC& nic, const std::string& name);

// Writes the NIC's hosts file (hostsLines). Nothing for a NIC with dnsmasq-skip.
base::Status dnsmasqHosts(const NIC& nic, const std::string& hostsdir, const std::string& name, int64_t idx);

// Removes the hosts file of position `idx`; a missing file counts as removed.
base::Status dnsmasqClose(const std::string& hostsdir, const std::string& name, int64_t idx);

}  // namespace vmkiln::vm
