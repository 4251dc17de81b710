#pragma once
// The guest's run directory (/run/vmkiln/NAME, where its lock, its record and QEMU's QMP socket
// are) and the directory that holds every guest's: root's whatever the umask, the guest's with mode
// 0750 (so that no other user reaches QEMU's socket through it), the parent with 0755. No other
// user may plant or replace a file in either: one that is not root's, is writable by its group or
// by others, or is not a directory (a symbolic link) is refused before anything in it is used.

#include <string>

#include "base/error.h"

namespace vmkiln::host {

// The permission bits the run directory and its parent get.
inline constexpr unsigned kRunDirMode = 0750;
inline constexpr unsigned kRunDirParentMode = 0755;

// Makes the run directory `rundir` and its parent where they are missing, and gives both (the
// existing ones once they have passed the checks) root as owner and group and their modes. A
// directory that cannot be used: "vm: run directory PATH refused: WHY".
base::Status MakeRunDir(const std::string& rundir);

// The same checks, changing nothing: what a start would refuse; a missing directory is fine (a
// start makes it).
base::Status CheckRunDir(const std::string& rundir);

}  // namespace vmkiln::host
