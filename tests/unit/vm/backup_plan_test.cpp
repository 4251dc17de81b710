// What a backup run in incremental mode makes of a drive, from what the run directory recorded of
// its chain and what QEMU says of its node.

#include "vm/backup_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vmkiln::vm {
namespace {

using qmp::DirtyBitmap;

control::DriveChain chainAt(int64_t seq) {
  return {.drive = 2, .backup = "web_2-c0ffee00-" + std::to_string(seq), .kind = seq ? "incremental" : "full",
          .chain = "c0ffee00", .seq = seq, .fullTime = 100, .time = 200};
}

qmp::BlockNode qcow2(std::vector<DirtyBitmap> bitmaps) { return {"qcow2", std::move(bitmaps)}; }

DirtyBitmap bitmap(const std::string& name, bool inconsistent = false) {
  return {.name = name, .persistent = true, .inconsistent = inconsistent};
}

TEST(PlanCopy, AnIncrementCopiesFromTheBitmapOfTheLastBackupAndMakesTheNext) {
  const auto last = chainAt(3);
  // A bitmap of someone else's is left alone; one a run that did not end made goes first.
  const CopyPlan p = PlanCopy(&last, qcow2({bitmap("b0"), bitmap("vmkiln-c0ffee00-3"), bitmap("vmkiln-c0ffee00-4")}),
                              6, false, "new00000");
  EXPECT_EQ(p, (CopyPlan{.full = false, .chain = "c0ffee00", .seq = 4, .base = "vmkiln-c0ffee00-3",
                         .added = {"vmkiln-c0ffee00-4", true}, .removeBefore = {"vmkiln-c0ffee00-4"},
                         .removeAfter = {"vmkiln-c0ffee00-3"}}));
  // An image in another format keeps its bitmap in memory only.
  const CopyPlan raw = PlanCopy(&last, {"raw", {{.name = "vmkiln-c0ffee00-3"}}}, 6, false, "new00000");
  EXPECT_FALSE(raw.full);
  EXPECT_FALSE(raw.added.persistent);
  // backup-full-every 0 never forces a full one.
  EXPECT_FALSE(PlanCopy(&last, qcow2({bitmap("vmkiln-c0ffee00-3")}), 0, false, "new00000").full);
}

TEST(PlanCopy, AFullOneStartsANewChainAndSaysWhy) {
  const auto at3 = chainAt(3), at6 = chainAt(6), fullOnly = control::DriveChain{.drive = 2, .kind = "full"};
  struct Case {
    const char* what;
    const control::DriveChain* last;
    qmp::BlockNode node;
    bool forced;
    std::string reason;
    std::vector<std::string> removeBefore, removeAfter;
  };
  const Case cases[] = {
      {"the first run", nullptr, qcow2({}), false, "no earlier backup", {}, {}},
      {"full mode before", &fullOnly, qcow2({bitmap("b0")}), false, "no earlier backup", {}, {}},
      {"asked for", &at3, qcow2({bitmap("vmkiln-c0ffee00-3")}), true, "a full backup was asked for", {},
       {"vmkiln-c0ffee00-3"}},
      {"every N increments", &at6, qcow2({bitmap("vmkiln-c0ffee00-6")}), false,
       "6 increments since the full backup (backup-full-every: 6)", {}, {"vmkiln-c0ffee00-6"}},
      {"killed QEMU", &at3, qcow2({bitmap("vmkiln-c0ffee00-3", true)}), false,
       "its bitmap vmkiln-c0ffee00-3 is inconsistent: the QEMU before did not close the image (it was killed or "
       "crashed)",
       {"vmkiln-c0ffee00-3"}, {}},
      {"raw after a restart of QEMU", &at3, {"raw", {}}, false,
       "a raw image keeps its bitmap in memory only, and QEMU has started again since backup 3 of chain c0ffee00", {}, {}},
      {"image replaced", &at3, qcow2({}), false,
       "it has no bitmap of chain c0ffee00 (the QEMU before did not close the image, or the image was replaced)", {},
       {}},
      {"image restored from an older one", &at3, qcow2({bitmap("vmkiln-c0ffee00-1")}), false,
       "its bitmap vmkiln-c0ffee00-1 is not vmkiln-c0ffee00-3, the one of the last backup: the image was replaced or "
       "restored",
       {}, {"vmkiln-c0ffee00-1"}},
      {"no record (a restart of the host)", nullptr, qcow2({bitmap("vmkiln-c0ffee00-3")}), false,
       "no record of the chain of its bitmap vmkiln-c0ffee00-3 (the run directory's was lost, with a restart of the "
       "host, say)",
       {}, {"vmkiln-c0ffee00-3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CopyPlan p = PlanCopy(c.last, c.node, 6, c.forced, "new00000");
    EXPECT_TRUE(p.full);
    EXPECT_EQ(p.reason, c.reason);
    EXPECT_EQ(p.chain, "new00000");
    EXPECT_EQ(p.seq, 0);
    EXPECT_EQ(p.base, "");
    EXPECT_EQ(p.added, (qmp::NewBitmap{"vmkiln-new00000-0", c.node.driver == "qcow2"}));
    // Until the new chain's full backup is handed over, the old chain's bitmap stays: a failed run
    // leaves it to the next one.
    EXPECT_EQ(p.removeBefore, c.removeBefore);
    EXPECT_EQ(p.removeAfter, c.removeAfter);
  }
}

}  // namespace
}  // namespace vmkiln::vm
