#pragma once
// One guest, one launcher: a lock on RUNDIR/lock, held for the launcher's whole life; a second
// launcher of the same guest is refused with the holder's pid.

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace vmkiln::host {

class GuestLock {
 public:
  GuestLock() = default;
  // Takes the lock of the guest `name` in its run directory; refused with "vm: guest NAME is run
  // by another launcher (pid N)" while another launcher holds it. A link at the lock's path is
  // never followed: it is an error.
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

}  // namespace vmkiln::host
