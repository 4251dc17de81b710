#pragma once
// One entry of a definition's `nics`: its definition and its host side.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "netdev/interface.h"

namespace vmkiln::vm {

struct TapRecord {
  std::string Bridge;
  std::string MACAddr;
  std::string Model;
};

struct RouteRecord {
  std::string To;
  std::string Via;
  int64_t Metric = 0;
  bool OnLink = false;
};

struct NameServersRecord {
  std::vector<std::string> Search;
  std::vector<std::string> Addresses;
};

struct NetworkRecord {
  std::vector<std::string> Addresses;
  std::vector<RouteRecord> Routes;
  std::optional<NameServersRecord> NameServers;
  bool DnsmasqSkip = false;
};

struct NIC {
  std::optional<TapRecord> Tap;
  NetworkRecord Network;
  // The tap device made for this NIC; none until create() made one, none again after destroy().
  std::optional<netdev::Interface> device;

  base::Status create(const std::string& owner);
  base::Status destroy(std::chrono::nanoseconds timeout);
  base::Result<std::vector<std::string>> qemuArgs() const;
  base::Status dnsmasqHosts(const std::string& hostsdir, const std::string& name, int64_t idx) const;
  base::Status dnsmasqClose(const std::string& hostsdir, const std::string& name, int64_t idx) const;
};

}  // namespace vmkiln::vm
