#pragma once
// The cloud-init NoCloud seed of a guest: the network configuration derived from its NICs, the
// instance metadata, the administrator's own vendor-data and user-data files, and the ISO image
// (volume CIDATA) that carries them to the guest as a CD-ROM.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "vm/definition.h"

namespace vmkiln::vm {

// One route of a NIC as the guest's network configuration gives it.
struct nicCIRoute {
  std::string To;
  std::string Via;
  int64_t Metric = 0;
  bool OnLink = false;
};

// A NIC's name servers as the guest's network configuration gives them.
struct nicCINameServer {
  std::vector<std::string> Search;
  std::vector<std::string> Addresses;
};

// One entry of the network configuration's ethernets.
struct nicCI {
  std::string MACAddr;  // match: macaddress, as written in the definition
  bool DHCP4 = false;
  std::vector<std::string> Addresses;
  std::vector<nicCIRoute> Routes;
  nicCINameServer NameServers;
};

// The network configuration entry of `nic`: "qemu: nic: only tap supported" without a tap record,
// "qemu: nic.tap.mac-address: parameter is required" without a MAC address. Nothing else is
// validated; the texts reach the guest as written.
base::Result<nicCI> cloudInitData(const NIC& nic);

// The "network-config" document: version 2, ethernets id0, id1, ... in NIC order.
base::Result<std::string> networkConfig(const Definition& def);

// The "meta-data" document: the instance id (the VM name unless the definition gives one) and the
// VM name as the local host name.
std::string metaData(const std::string& name, const Definition& def);

// The copied files of the seed ("vendor-data", then "user-data") that the cloud-init section names,
// each with its path: as written when absolute, else beside the definition `file`. A file that does
// not exist (symbolic links followed) fails with "vm: cloud-init: WHAT: stat PATH: ...".
std::vector<std::pair<std::string, base::Result<std::string>>> seedFiles(const std::string& file, const CloudInitRecord& ci);

// Builds the seed image of the guest `name` defined in `file` as tmpdir/cloud-init.iso and returns
// its path; an empty path when there is no temporary directory or no cloud-init section. A relative
// vendor-data or user-data path is taken relative to the definition's directory; a file that does
// not exist fails with "vm: cloud-init: vendor-data: ..." or "vm: cloud-init: user-data: ...".
base::Result<std::string> cloudInitCreate(const std::string& name, const std::string& file, const std::string& tmpdir,
                                          const Definition& def);

}  // namespace vmkiln::vm
