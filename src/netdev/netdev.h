#pragma once
// Persistent tap devices and bridge ports, made directly through /dev/net/tun and network-device
// requests. Every operation opens and closes its own descriptors and keeps no state between calls.

#include <chrono>
#include <string>

#include "base/error.h"
#include "netdev/interface.h"

namespace vmkiln::netdev {

// Creates a persistent tap device named "qtap" plus hexadecimal digits, owned by the user `owner`
// and the group `group`. The device is in no bridge and down afterwards.
base::Result<Interface> CreateQtap(const std::string& owner, const std::string& group);

// Makes `device` a port of `bridge`, then brings it up in promiscuous mode.
base::Status AddDevToBridge(const std::string& bridge, const Interface& device);

// Brings `device` down (it stays promiscuous), then takes it out of `bridge`.
base::Status RemoveDevFromBridge(const std::string& bridge, const Interface& device);

// Deletes the persistent device. While another process holds it open, retries every 50 ms until
// `timeout` has passed; a zero or negative timeout tries once.
base::Status DestroyQtap(const Interface& device, std::chrono::nanoseconds timeout);

}  // namespace vmkiln::netdev
