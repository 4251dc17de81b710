#pragma once
// What a backup run in incremental mode makes of one drive: a full copy that starts a new chain,
// or an increment that copies what the drive's dirty bitmap holds. A pure function of what the
// run directory keeps of the drive's chain and what QEMU says of its node.
//
// The bitmap vmkiln-CHAIN-SEQ holds every write since backup SEQ of CHAIN was copied: it is made in
// the transaction that starts that copy and never cleared. An increment copies from it and makes
// the next one in its own transaction; only once the increment has been handed over (and that
// recorded) does the older one go. A copy that fails or is cancelled removes the bitmap it made and
// leaves the older one as it was, so the next run still covers every write: no write is ever
// missing from a chain.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/control.h"
#include "qmp/drive_backup.h"

namespace vmkiln::vm {

struct CopyPlan {
  bool full = true;
  std::string reason;  // why a full one
  std::string chain;   // the chain the copy belongs to: a new one for a full
  int64_t seq = 0;     // its place there: 0 the full, then 1, 2, ...
  std::string base;    // an increment: the bitmap it copies from
  qmp::NewBitmap added;  // the bitmap the copy's transaction makes
  // vmkiln's bitmaps of the drive to remove before the copy (of no use: inconsistent, or left by a
  // run that did not end), and once the copy has been handed over and recorded (the one it
  // replaces, and for a full the old chain's).
  std::vector<std::string> removeBefore, removeAfter;
  bool operator==(const CopyPlan&) const = default;
};

// The plan for a drive whose last backup handed over is `last` (none: no record of one), whose
// node is `node`, with `fullEvery` (backup-full-every) and `forced` (vmkiln --backup --full); a full
// one starts the chain `newChain`.
CopyPlan PlanCopy(const control::DriveChain* last, const qmp::BlockNode& node, int64_t fullEvery, bool forced,
                  const std::string& newChain);

}  // namespace vmkiln::vm
