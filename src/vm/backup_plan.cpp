#include "vm/backup_plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "definition/names.h"

namespace vmkiln::vm {

CopyPlan PlanCopy(const control::DriveChain* last, const qmp::BlockNode& node, int64_t fullEvery, bool forced,
                  const std::string& newChain) {
  // vmkiln's bitmaps of the drive; any other is someone else's and stays as it is.
  std::vector<const qmp::DirtyBitmap*> ours;
  for (const auto& b : node.bitmaps)
    if (definition::BitmapOf(b.name)) ours.push_back(&b);
  // The bitmap the last backup handed over made. Only the run directory's record tells which that
  // is: a bitmap alone may be of a copy that never reached the hook.
  const bool recorded = last && !last->chain.empty();
  const std::string wanted = recorded ? definition::BitmapName(last->chain, last->seq) : "";
  const auto base = std::ranges::find_if(ours, [&](const qmp::DirtyBitmap* b) { return recorded && b->name == wanted; });
  const bool found = base != ours.end();

  std::string why;
  if (forced) {
    why = "a full backup was asked for";
  } else if (found && (*base)->inconsistent) {
    why = fmt::format("its bitmap {} is inconsistent: the QEMU before did not close the image (it was killed or crashed)",
                      wanted);
  } else if (found && fullEvery > 0 && last->seq >= fullEvery) {
    why = fmt::format("{} increments since the full backup (backup-full-every: {})", last->seq, fullEvery);
  } else if (!found && !recorded) {
    why = ours.empty() ? "no earlier backup"
                       : fmt::format("no record of the chain of its bitmap {} (the run directory's was lost, with a "
                                     "restart of the host, say)",
                                     ours.front()->name);
  } else if (!found && ours.empty() && node.driver != "qcow2") {
    why = fmt::format("a {} image keeps its bitmap in memory only, and QEMU has started again since backup {} of chain {}",
                      node.driver.empty() ? "non-qcow2" : node.driver, last->seq, last->chain);
  } else if (!found && ours.empty()) {
    // A bitmap made while the QEMU before ran is stored in the image only when QEMU closes it.
    why = fmt::format("it has no bitmap of chain {} (the QEMU before did not close the image, or the image was replaced)",
                      last->chain);
  } else if (!found) {
    why = fmt::format("its bitmap {} is not {}, the one of the last backup: the image was replaced or restored",
                      ours.front()->name, wanted);
  }

  CopyPlan p;
  p.added.persistent = node.driver == "qcow2";
  if (why.empty()) {
    p.full = false;
    p.chain = last->chain;
    p.seq = last->seq + 1;
    p.base = wanted;
    for (const auto* b : ours)
      if (b->name != wanted) p.removeBefore.push_back(b->name);
    p.removeAfter.push_back(wanted);
  } else {
    p.reason = std::move(why);
    p.chain = newChain;
    // Until the new chain has its full backup handed over, the old one goes on.
    for (const auto* b : ours) (b->inconsistent ? p.removeBefore : p.removeAfter).push_back(b->name);
  }
  p.added.name = definition::BitmapName(p.chain, p.seq);
  return p;
}

}  // namespace vmkiln::vm
