#pragma once
// The one validation pass of a decoded definition, and the forms of the values it checks. Every
// value a start would refuse is found here, before anything on the host changes; vmkiln --check
// runs the same pass and lists every problem it finds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "definition/definition.h"

namespace vmkiln::definition {

// One problem of a definition.
struct Problem {
  // Where it is: "drive N" or "nic N" (counted from 1), "cloud-init", or empty for the definition
  // as a whole (its message then says where).
  std::string where;
  // The error a start fails with.
  base::Error error;

  // The line vmkiln --check prints: "WHERE: TEXT", or TEXT alone.
  std::string Line() const { return where.empty() ? error.Text() : where + ": " + error.Text(); }
};

// Every problem of `def`, the definition of the guest `name` (empty: the name is not judged), in
// the order a start meets them: the guest's name as a host name when hosts files are written, the
// rules across keys (backups, addresses that go into hosts files, bridge names, QEMU kept
// attached), the RAM size and the presence of drives and NICs, each drive's and each NIC's
// options, the seed's network configuration, the backup directory. Empty when the definition can
// be run.
std::vector<Problem> Validate(const Definition& def, std::string_view name = {});

// What the seed's network configuration needs of a NIC: a tap record ("qemu: nic: only tap
// supported") with a MAC address ("qemu: nic.tap.mac-address: parameter is required"), by which
// the guest's interface is matched.
base::Status CheckSeedNic(const NIC& nic);

// The MAC address of a NIC as octets: CheckSeedNic's refusals first, then an address that does not
// parse ("qemu: nic.tap.mac-address: invalid value: address ADDRESS: invalid MAC address", the
// parse error kept as its cause).
base::Result<std::vector<uint8_t>> NicMacAddress(const NIC& nic);

// A name dnsmasq reads from a hosts file as one host name: labels of ASCII letters, digits, '-'
// and '_' joined by single dots, none empty and none longer than 63 bytes, 253 bytes at most.
bool ValidHostName(std::string_view name);

// The VM name's own rules: not empty, not "." or "..", no control characters.
base::Status CheckName(const std::string& name);

// An IPv4 or IPv6 address, optionally followed by "/" and a prefix length within its family's.
bool ValidAddress(std::string_view text);

// A network interface name the kernel takes: 1 to 15 bytes, no NUL, slash, colon or blank, not "."
// or "..".
bool ValidBridgeName(std::string_view name);

// A RAM size: digits, an optional fraction, an optional unit M or G, and nothing after it (not even
// a line feed).
bool ValidRAMSize(std::string_view v);

// A drive format: one or more lower-case ASCII letters or digits, and nothing else.
bool ValidDriveFormat(std::string_view v);

// A 6-, 8- or 20-octet link-layer address: two-digit groups separated by ':' or '-' (one kind
// throughout), or four-digit groups separated by '.'; hexadecimal digits of either case. Nothing
// when `text` is none of these.
std::optional<std::vector<uint8_t>> ParseHardwareAddr(std::string_view text);

// Octets as lower-case hexadecimal pairs joined with ':'.
std::string CanonicalHardwareAddr(const std::vector<uint8_t>& octets);

}  // namespace vmkiln::definition
