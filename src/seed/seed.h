#pragma once
// The cloud-init NoCloud seed of a guest: the network configuration derived from its NICs, the
// instance metadata, the administrator's own vendor-data and user-data files, and the ISO image
// (volume CIDATA) that carries them to the guest as a CD-ROM.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "definition/definition.h"

namespace vmkiln::seed {

using definition::Definition;

// The "network-config" document: version 2, ethernets id0, id1, ... in NIC order, each matched by
// its MAC address as the definition writes it. A NIC without a tap record fails with "qemu: nic:
// only tap supported", one without a MAC address with "qemu: nic.tap.mac-address: parameter is
// required" (the validation pass refuses both before). Nothing else is validated; the texts reach
// the guest as written.
base::Result<std::string> NetworkConfig(const Definition& def);

// The "meta-data" document: the instance id (the VM name unless the definition gives one) and the
// VM name as the local host name.
std::string MetaData(const std::string& name, const Definition& def);

// The largest vendor-data or user-data file a seed takes: real cloud-config files hold a few
// kilobytes, and nothing a guest's cloud-init reads comes near this.
inline constexpr size_t kMaxCopiedFileSize = 16 << 20;

// The copied files of the seed ("vendor-data", then "user-data") that the cloud-init section names,
// each with its path: as written when absolute, else beside the definition `file`. A file that does
// not exist (symbolic links followed) fails with "vm: cloud-init: WHAT: stat PATH: ...", one that is
// not a regular file (a FIFO, a device) with "vm: cloud-init: WHAT: PATH: not a regular file", one
// larger than kMaxCopiedFileSize with "vm: cloud-init: WHAT: PATH: larger than N bytes". Nothing is
// opened.
std::vector<std::pair<std::string, base::Result<std::string>>> SeedFiles(const std::string& file,
                                                                          const definition::CloudInit& ci);

// Builds the seed image of the guest `name` defined in `file` in `tmpdir` (SeedImagePath) and
// returns its path; an empty path when there is no temporary directory or no cloud-init section. A
// relative vendor-data or user-data path is taken relative to the definition's directory; a file
// SeedFiles refuses, or one found so when it is read, fails with "vm: cloud-init: vendor-data: ..."
// or "vm: cloud-init: user-data: ...". The files are staged for the image inside `tmpdir`. `cancel`
// cuts the image's build short as genisoimage::Run says.
base::Result<std::string> BuildSeedImage(const std::string& name, const std::string& file, const std::string& tmpdir,
                                         const Definition& def, base::Cancellation* cancel = nullptr);

}  // namespace vmkiln::seed
