#pragma once
// The record of what a launcher made on the host for its guest, kept durably in RUNDIR/host.json
// as it goes and removed at a clean end. A record found at start, under the guest's lock, was left
// by a launcher that is gone: its successor reclaims what it names.
//
// The file is one JSON object:
//   {"format": 1, "launcher": PID, "qemu": {"pid": PID, "start": TICKS},
//    "taps": [{"name": "qtap1f", "bridge": "br0"}], "hosts": ["/etc/dnsmasq.d/hosts/web-1"],
//    "tmpdir": ["/tmp/vmkiln123"]}
// where "qemu" is {"starting": true} from the moment QEMU is about to be started until its pid is
// known. Every key but "format", "launcher" and "qemu" names one kind of host resource, its
// entries in the order they were made (see Resource). Reading is tolerant, so that a record written by another version
// of vmkiln (or cut short) never stops a guest from starting: a missing key or one of the wrong
// type means none, a single entry may stand in place of a list (the shape before "format" wrote
// "tmpdir" as one text, "" for none), and a key that names no kind this version knows is kept with
// its entries like any other (Host reports it and keeps it in its own record).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vmkiln::host {

// QEMU as a record names it: its pid and its start time in clock ticks after boot, so that a
// recycled pid is never mistaken for it.
struct RecordedProcess {
  pid_t pid = 0;
  uint64_t start = 0;
  bool operator==(const RecordedProcess&) const = default;
};

struct HostRecord {
  // The format this version writes.
  static constexpr int64_t kFormat = 1;

  pid_t launcher = 0;
  std::optional<RecordedProcess> qemu;
  // QEMU was about to be started, and its pid was not recorded (yet).
  bool qemuStarting = false;
  // Each kind's entries, by the kind's key in the file.
  std::map<std::string, std::vector<nlohmann::json>> resources;
  bool operator==(const HostRecord&) const = default;

  // Whether it names nothing that exists: no resource and no QEMU (started or starting).
  bool Empty() const;
};

// Writes the record durably: a new file, flushed, renamed over the old one, the directory flushed.
base::Status SaveRecord(const std::string& rundir, const HostRecord& record);

// The record of `rundir`, or none. A record that cannot be read at all (not JSON, not an object,
// unreadable) is an error naming its file.
base::Result<std::optional<HostRecord>> LoadRecord(const std::string& rundir);

// Moves an unreadable record out of the way, to RECORD.unreadable beside it (replacing an earlier
// one), and returns that path.
base::Result<std::string> SetRecordAside(const std::string& rundir);

// Removes the record; a missing one counts as removed.
base::Status RemoveRecord(const std::string& rundir);

// The process `pid` as a record would name it, or none when it does not run (any more).
std::optional<RecordedProcess> ProcessNow(pid_t pid);

// A process as the search for a guest's QEMU sees it.
struct ProcessFacts {
  pid_t pid = 0;
  // The user it runs as (its real uid).
  uid_t uid = 0;
  // Its command line, the program first.
  std::vector<std::string> args;
};

// The guest whose QEMU is looked for.
struct GuestQemu {
  // The guest's QMP socket and its name, as the launcher passes them to QEMU.
  std::string socket;
  std::string name;
  // The user its QEMU runs as (the definition's run-as user, root without one); none when it is not
  // known, and then any user's counts.
  std::optional<uid_t> uid;
};

// How a process matches the guest's QEMU: not at all (its program is not qemu-system-ARCH, or its
// command line does not hold the QMP socket path, as written or with its commas doubled as QEMU's
// options take it), partly (it holds the socket path, but runs as another user or does not name
// the guest with -name), or fully.
struct QemuMatch {
  enum Kind { none, partly, guest } kind = none;
  // For a partial match: why it does not count, as a warning line says it.
  std::string why;
};
QemuMatch MatchQemu(const ProcessFacts& process, const GuestQemu& guest);

// What a search of /proc finds of the guest's QEMU: the lowest pid of those that match fully, and
// a warning line's text for each process that matches only partly.
struct FoundQemu {
  std::optional<pid_t> pid;
  std::vector<std::string> notCounted;
};
FoundQemu FindQemu(const GuestQemu& guest);

}  // namespace vmkiln::host
