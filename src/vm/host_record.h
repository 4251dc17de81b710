#pragma once
// One guest, one launcher, and nothing left behind by one that was killed:
//
// - GuestLock: a lock on RUNDIR/lock, held for the launcher's whole life; a second launcher of the
//   same guest is refused with the holder's pid.
// - HostRecord: what this launcher made on the host (tap devices, hosts files, the temporary
//   directory, QEMU's pid and start time), kept durably in RUNDIR/host.json as it goes and removed
//   at a clean end. A record found at start, under the lock, was left by a launcher that is gone.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vmkiln::vm {

class GuestLock {
 public:
  GuestLock() = default;
  // Takes the lock of the guest `name` in its run directory; refused with "vm: guest NAME is run
  // by another launcher (pid N)" while another launcher holds it.
  static base::Result<GuestLock> Take(const std::string& rundir, const std::string& name);
  // The pid of the launcher that holds the lock of `rundir`, if any; takes nothing.
  static std::optional<pid_t> Holder(const std::string& rundir);

  GuestLock(GuestLock&&) = default;
  GuestLock& operator=(GuestLock&&) = default;

  // Removes the lock file; the lock itself is held until the process ends (or this owner goes).
  void RemoveFile();

 private:
  std::string path;
  base::Fd fd;
};

// QEMU as a record names it: its pid and its start time in clock ticks after boot, so that a
// recycled pid is never mistaken for it.
struct RecordedProcess {
  pid_t pid = 0;
  uint64_t start = 0;
  bool operator==(const RecordedProcess&) const = default;
};

struct RecordedTap {
  std::string name;
  std::string bridge;
  bool operator==(const RecordedTap&) const = default;
};

struct HostRecord {
  pid_t launcher = 0;
  std::vector<RecordedTap> taps;
  std::vector<std::string> hostsFiles;
  std::string tmpdir;
  std::optional<RecordedProcess> qemu;
  bool operator==(const HostRecord&) const = default;

  bool Empty() const { return taps.empty() && hostsFiles.empty() && tmpdir.empty() && !qemu; }
};

// The record's file in a run directory.
std::string RecordPath(const std::string& rundir);

// Writes the record durably: a new file, flushed, renamed over the old one, the directory flushed.
base::Status SaveRecord(const std::string& rundir, const HostRecord& record);

// The record of `rundir`, or none. A record that cannot be read is an error naming its file.
base::Result<std::optional<HostRecord>> LoadRecord(const std::string& rundir);

// Removes the record; a missing one counts as removed.
base::Status RemoveRecord(const std::string& rundir);

// The process `pid` as a record would name it, or none when it does not run (any more).
std::optional<RecordedProcess> ProcessNow(pid_t pid);

}  // namespace vmkiln::vm
