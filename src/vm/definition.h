#pragma once
// The definition of one guest as its YAML file gives it: plain records, comparable as a whole, and
// the strict loader that fills them. Nothing here touches the host beyond reading the file.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vmkiln::vm {

// One entry of `drives`.
struct Drive {
  std::string File;
  std::string Interface;
  std::string Media;
  bool Snapshot = false;
  std::string Cache;
  std::string Format;
  bool Backup = false;
  bool operator==(const Drive&) const = default;
};

struct TapRecord {
  std::string Bridge;
  std::string MACAddr;
  std::string Model;
  bool operator==(const TapRecord&) const = default;
};

struct RouteRecord {
  std::string To;
  std::string Via;
  int64_t Metric = 0;
  bool OnLink = false;
  bool operator==(const RouteRecord&) const = default;
};

struct NameServersRecord {
  std::vector<std::string> Search;
  std::vector<std::string> Addresses;
  bool operator==(const NameServersRecord&) const = default;
};

struct NetworkRecord {
  std::vector<std::string> Addresses;
  std::vector<RouteRecord> Routes;
  std::optional<NameServersRecord> NameServers;
  bool DnsmasqSkip = false;
  bool operator==(const NetworkRecord&) const = default;
};

// One entry of `nics`.
struct NIC {
  std::optional<TapRecord> Tap;
  NetworkRecord Network;
  bool operator==(const NIC&) const = default;
};

struct CloudInitRecord {
  std::string InstanceId;
  std::string VendorData;
  std::string UserData;
  bool operator==(const CloudInitRecord&) const = default;
};

// The whole definition, with every default in place.
struct Definition {
  std::string SystemTarget = "x86_64";
  std::string MachineType;
  std::string RunAs = "nobody";
  bool EnableKVM = true;
  int64_t QMPTimeout = 10;
  int64_t ShutdownTimeout = 60;
  std::string BackupDir;
  std::string BackupConfig;
  int64_t BackupTimeout = 0;
  std::map<std::string, std::string> Boot;
  std::vector<Drive> Drives;
  std::vector<NIC> NICs;
  std::string CPUModel;
  int64_t CPUs = 0;
  std::string RAM;
  std::string VNCDisplay;
  std::optional<CloudInitRecord> CloudInit;
  std::string DnsmasqHostsdir;
  std::string HealthchecksPingUrl;
  std::vector<std::string> AdditionalArgs;
  bool operator==(const Definition&) const = default;
};

// One key the decoder takes, for tools that describe the definition file (the schema's tests).
struct DefinitionKey {
  // Keys from the top, joined with "."; "[]" stands for any element of a list: "drives[].file",
  // "nics[].network.routes[].to".
  std::string path;
  // The type name decoding messages use: "string", "int64", "bool", "[]string",
  // "map[string]string", a record ("vm.Tap") or a list of records ("[]vm.Drive").
  std::string type;
  // The value a definition that leaves the key out gets, for string, int64 and bool keys ("true",
  // "false"); empty for the others.
  std::string fallback;
  bool operator==(const DefinitionKey&) const = default;
};

// Every key of the definition file, records and their keys in the decoder's order, each record
// followed by its own keys. Read from the decoder's tables and the records' defaults.
std::vector<DefinitionKey> DefinitionKeys();

// The VM name a definition path gives: its last element without its extension ("" when nothing is
// left, which LoadDefinition refuses).
std::string DefinitionName(std::string_view file);

// Decodes the first YAML document of `yaml` into `def`, strictly: unknown and repeated keys and
// values of the wrong kind are errors, all of them reported together. Keys the document does not
// give keep the values `def` already has.
base::Status DecodeDefinition(std::string_view yaml, Definition& def);

// The largest definition file read; anything larger (or an endless stream) is refused unread.
inline constexpr size_t kMaxDefinitionSize = 1 << 20;

// The VM name's own rules: not empty, not "." or "..", no control characters.
base::Status CheckName(const std::string& name);

// An IPv4 or IPv6 address, optionally followed by "/" and a prefix length within its family's.
bool ValidAddress(std::string_view text);

// A network interface name the kernel takes: 1 to 15 bytes, no NUL, slash, colon or blank, not "."
// or "..".
bool ValidBridgeName(std::string_view name);

// Loads the definition at `file` (as the command line gave it): the name check, the file (at most
// kMaxDefinitionSize bytes), the defaults, the decoding and the rules across keys: backups need a
// ping address, addresses that go into hosts files are addresses, bridge names are interface names,
// QEMU is not told to detach.
base::Result<Definition> LoadDefinition(const std::string& file);

}  // namespace vmkiln::vm
