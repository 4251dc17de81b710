#pragma once
// The definition of one guest as its YAML file gives it: plain records, comparable as a whole, the
// strict decoder that fills them and the loader that reads, decodes and validates a file. Nothing
// here touches the host beyond reading the file.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vmkiln::definition {

// The values some text keys take, and what an empty one stands for. The decoder's tables name
// them (DefinitionKeys), the validation pass checks against them and QEMU's arguments fill the
// defaults in, so that all three read the same list.
inline constexpr std::string_view kDriveInterfaces[] = {"virtio", "ide",    "scsi",   "sd",
                                                        "mtd",    "floppy", "pflash", "none"};
inline constexpr std::string_view kDriveMedia[] = {"disk", "cdrom"};
inline constexpr std::string_view kDriveCaches[] = {"none", "writeback", "writethrough", "directsync", "unsafe"};
inline constexpr std::string_view kDefaultDriveInterface = "virtio";
inline constexpr std::string_view kDefaultDriveMedia = "disk";
inline constexpr std::string_view kDefaultDriveCache = "none";
inline constexpr std::string_view kDefaultNicModel = "virtio";
// What a backup run copies of each drive: the whole drive every time, or, after a first full copy,
// only what changed since the last backup (a chain of increments from a dirty bitmap).
inline constexpr std::string_view kBackupModes[] = {"full", "incremental"};
inline constexpr std::string_view kDefaultBackupMode = "full";

// One entry of `drives`.
struct Drive {
  std::string file;
  std::string interface;  // empty: kDefaultDriveInterface
  std::string media;      // empty: kDefaultDriveMedia
  bool snapshot = false;
  std::string cache;   // empty: kDefaultDriveCache
  std::string format;  // empty: QEMU probes the image
  bool backup = false;
  bool operator==(const Drive&) const = default;
};

struct Tap {
  std::string bridge;
  std::string macAddress;
  std::string model;  // empty: kDefaultNicModel
  bool operator==(const Tap&) const = default;
};

struct Route {
  std::string to;
  std::string via;
  int64_t metric = 0;
  bool onLink = false;
  bool operator==(const Route&) const = default;
};

struct NameServers {
  std::vector<std::string> search;
  std::vector<std::string> addresses;
  bool operator==(const NameServers&) const = default;
};

struct Network {
  std::vector<std::string> addresses;
  std::vector<Route> routes;
  std::optional<NameServers> nameServers;
  bool dnsmasqSkip = false;
  bool operator==(const Network&) const = default;
};

// One entry of `nics`.
struct NIC {
  std::optional<Tap> tap;
  Network network;
  bool operator==(const NIC&) const = default;
};

struct CloudInit {
  std::string instanceId;
  std::string vendorData;
  std::string userData;
  bool operator==(const CloudInit&) const = default;
};

// The whole definition, with every default in place.
struct Definition {
  std::string systemTarget = "x86_64";
  std::string machineType;
  std::string runAs = "nobody";
  bool enableKvm = true;
  int64_t qmpTimeout = 10;
  int64_t shutdownTimeout = 60;
  std::string backupDir;
  std::string backupConfig;
  int64_t backupTimeout = 0;  // 0: kDefaultBackupTimeout
  std::string backupMode;     // empty: kDefaultBackupMode
  // In incremental mode, the increments of a chain after which the next run is a full one again
  // (0: never forced).
  int64_t backupFullEvery = 6;
  int64_t backupSpeed = 0;  // bytes per second for each copy; 0: no limit
  // A channel to the QEMU guest agent in the guest: backups freeze its filesystems around the
  // instant of their copies.
  bool guestAgent = false;
  int64_t guestAgentTimeout = 10;  // seconds for each of the agent's answers
  // The guest's first serial port on a socket the launcher alone reads: its output kept (the last
  // part in memory, all of it in a log of at most consoleLogSize bytes, one previous log kept) and
  // shown to `vmkiln --console`, which may also type into it.
  bool console = false;
  int64_t consoleLogSize = 4 << 20;
  std::map<std::string, std::string> boot;
  std::vector<Drive> drives;
  std::vector<NIC> nics;
  std::string cpuModel;
  int64_t cpus = 0;
  std::string ram;
  std::string vncDisplay;
  std::optional<CloudInit> cloudInit;
  std::string dnsmasqHostsdir;
  std::string healthchecksPingUrl;
  std::vector<std::string> additionalArgs;
  bool operator==(const Definition&) const = default;
};

// The smallest console log vmkiln takes.
inline constexpr int64_t kMinConsoleLogSize = 65536;

// Whether the definition asks for incremental backups.
bool Incremental(const Definition& def);

// What a backup-timeout of 0 stands for.
inline constexpr std::chrono::seconds kDefaultBackupTimeout{7200};

// One key the decoder takes, for tools that describe the definition file (the reference's and the
// schema's tests).
struct DefinitionKey {
  // Keys from the top, joined with "."; "[]" stands for any element of a list: "drives[].file",
  // "nics[].network.routes[].to".
  std::string path;
  // The type name decoding messages use: "string", "int64", "bool", "[]string",
  // "map[string]string", a record ("vm.Tap") or a list of records ("[]vm.Drive").
  std::string type;
  // The value a definition that leaves the key out (or, for a text, leaves it empty) gets, for
  // string, int64 and bool keys ("true", "false"); empty for the others.
  std::string fallback;
  // The only values a text key takes besides the empty text; empty when any text is taken.
  std::vector<std::string> values;
  bool operator==(const DefinitionKey&) const = default;
};

// Every key of the definition file, records and their keys in the decoder's order, each record
// followed by its own keys. Read from the decoder's tables and the records' defaults.
std::vector<DefinitionKey> DefinitionKeys();

// A text key whose value is not one its list allows.
struct UnlistedValue {
  std::string_view key;  // as the file names it: "cache"
  std::string value;
};

// The text keys of a record whose values (other than the empty text) are outside the lists the
// decoder's tables give them, in the tables' order.
std::vector<UnlistedValue> UnlistedValues(const Drive& drive);
std::vector<UnlistedValue> UnlistedValues(const Tap& tap);
std::vector<UnlistedValue> UnlistedValues(const Definition& def);

// The VM name a definition path gives: its last element without its extension ("" when nothing is
// left, which LoadDefinition refuses).
std::string DefinitionName(std::string_view file);

// Decodes the first YAML document of `yaml` into `def`, strictly: unknown and repeated keys and
// values of the wrong kind are errors, all of them reported together. Keys the document does not
// give keep the values `def` already has.
base::Status DecodeDefinition(std::string_view yaml, Definition& def);

// The largest definition file read; anything larger (or an endless stream) is refused unread.
inline constexpr size_t kMaxDefinitionSize = 1 << 20;

// Reads and decodes the definition at `file` (as the command line gave it): the name check, the
// file (at most kMaxDefinitionSize bytes), the defaults, the decoding. No value is checked beyond
// its kind; Validate does that.
base::Result<Definition> ReadDefinition(const std::string& file);

// ReadDefinition, then the validation pass (Validate): the first problem it finds is the error.
// What this returns can be run as far as the definition alone can tell.
base::Result<Definition> LoadDefinition(const std::string& file);

// A definition's whole seconds as a duration, kept within about a century so that deadlines
// computed from it cannot overflow.
std::chrono::nanoseconds DurationSeconds(int64_t s);

}  // namespace vmkiln::definition
