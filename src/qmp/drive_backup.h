#pragma once
// The drive-backup job: QEMU copies one drive into a new qcow2 image while the guest runs.
// DriveBackup starts the job and waits for the job's block-job events, which reach it through
// listeners on the QMP connection. Everything runs on the connection's executor.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/loop.h"
#include "qmp/qmp.h"

namespace vmkiln::qmp {

// A dirty bitmap made in the same transaction as a backup job starts: it holds every write to the
// drive after the copy's instant.
struct NewBitmap {
  std::string name;
  bool persistent = false;  // stored in the image when QEMU closes it (qcow2 only)
  bool operator==(const NewBitmap&) const = default;
};

// One copy of a drive.
struct BackupJob {
  std::string device;  // the drive's block device or node name, also the job's id
  std::string target;  // the qcow2 image QEMU creates and writes
  // Empty: the whole drive. Otherwise only what the dirty bitmap of that name on `device` holds
  // (QEMU's sync "bitmap", the bitmap itself left as it is, whatever becomes of the job).
  std::string bitmap;
  std::optional<NewBitmap> add;
  int64_t speed = 0;  // bytes per second at most; 0: no limit
};

// One dirty bitmap of a block node, as QEMU lists it.
struct DirtyBitmap {
  std::string name;
  bool persistent = false;
  // Found in use in the image when QEMU opened it: the QEMU before did not close the image (it was
  // killed). QEMU refuses to copy from it.
  bool inconsistent = false;
  bool busy = false;   // a job uses it
  int64_t count = 0;   // bytes marked dirty
  bool operator==(const DirtyBitmap&) const = default;
};

// One block node: its driver ("qcow2", "raw", ...) and its dirty bitmaps.
struct BlockNode {
  std::string driver;
  std::vector<DirtyBitmap> bitmaps;
  bool operator==(const BlockNode&) const = default;
};

// The named block nodes of QEMU (query-named-block-nodes), by node name.
base::loop::Task<base::Result<std::map<std::string, BlockNode>>> QueryBlockNodes(QMP& q);
// The block nodes as query-named-block-nodes returns them; a node without a name is left out.
base::Result<std::map<std::string, BlockNode>> BlockNodesOf(const nlohmann::json& reply);

// Removes the dirty bitmap `name` of node `node` (block-dirty-bitmap-remove).
base::loop::Task<base::Status> RemoveDirtyBitmap(QMP& q, std::string node, std::string name);

// The command that starts `jobs` at one instant: for one job that adds no bitmap "drive-backup" with
// its arguments; otherwise a "transaction" of each job's block-dirty-bitmap-add (when it adds one)
// and drive-backup, so that no write falls between the copies' instant and the bitmaps'.
std::pair<std::string, nlohmann::json> BackupCommand(const std::vector<BackupJob>& jobs);

// The drive-backup jobs waiting on one connection. The listeners of kEvents that hand them to
// blockStatusHandler must be registered when the connection is made (Connect's `listeners`), so
// that no block-job event is missed.
class BlockJobs : public std::enable_shared_from_this<BlockJobs> {
 public:
  static std::shared_ptr<BlockJobs> Create();

  // Queues a block-job event (of kEvents) for the DriveBackup that waits for the job it names
  // ("device", else "id"); drops it when none does. Always returns no error.
  base::Status blockStatusHandler(const EventData& ev);

  // The block-job events its jobs wait for: each must reach blockStatusHandler.
  static constexpr std::string_view kEvents[] = {"BLOCK_JOB_COMPLETED", "BLOCK_JOB_CANCELLED", "BLOCK_JOB_ERROR",
                                                 "BLOCK_JOB_READY", "BLOCK_JOB_PENDING"};

  // After a job was cancelled, its end is awaited at most this long.
  static constexpr Duration kJobEndWait = std::chrono::seconds(10);

  // Copies drive `device` (a block device or node name) into a new qcow2 image at `target` with
  // QEMU's drive-backup job and waits until the job completes, fails or is cancelled. The job's id
  // is `device`. The wait ends early, and the job is cancelled (block-job-cancel, whose reply is
  // awaited at most the connection's command timeout) with its end awaited at most kJobEndWait,
  // when `timeout` has passed since QEMU accepted the job ("qmp: drive backup: timeout") or when
  // `stop` (may be null) is set ("qmp: drive backup: stopped"). A job that did not end by then adds
  // "; the job did not end within 10 s of its cancel" or the cancel's own error. The wait ends at
  // once when the connection ends ("qmp: drive backup: the connection to QEMU has ended").
  //
  // A job error (BLOCK_JOB_ERROR) gives "qmp: drive backup: job error: OPERATION - ACTION" with the
  // cause the job's end gives ("...: No space left on device"); that end is awaited at most
  // kJobEndWait, then the job is cancelled. Other errors: the error of SendCommand,
  // "qmp: drive backup: cancelled", "qmp: drive backup: ERROR" and
  // "qmp: drive backup: write mismatch: OFFSET != LEN". Event members that are not texts print as
  // JSON; a missing member prints as "unknown".
  //
  // `stop` must outlive the call; the connection and these jobs are kept while it runs. The call
  // may be cancelled (it may stand in an alternative): its wait for the job is then withdrawn, and
  // the job itself is left to QEMU.
  base::loop::Task<base::Status> DriveBackup(QMP& q, std::string device, std::string target, Duration timeout,
                                             base::loop::Flag* stop = nullptr);
  // The same for any copy: `job` started by BackupCommand, its id the job's device. `started`, when
  // given, is set once QEMU has accepted the command: what it made (a bitmap) exists from then on.
  base::loop::Task<base::Status> DriveBackup(QMP& q, BackupJob job, Duration timeout, base::loop::Flag* stop = nullptr,
                                             bool* started = nullptr);
  // Several copies from one instant: all of `jobs` (of different devices) started by one command
  // (BackupCommand), each awaited as DriveBackup awaits its one, `timeout` the limit of each. Once
  // one of them has failed, the others still running are cancelled ("qmp: drive backup: cancelled
  // with the other drives' copies") and their ends awaited at most kJobEndWait. The outcome of each
  // job, in their order; a refused command is every job's outcome.
  // `whenSent`, when given, runs as soon as QEMU has answered the command (accepted or refused),
  // before the jobs' ends are awaited (a guest frozen for the instant is thawed there).
  base::loop::Task<std::vector<base::Status>> Backups(QMP& q, std::vector<BackupJob> jobs, Duration timeout,
                                                      base::loop::Flag* stop = nullptr, bool* started = nullptr,
                                                      std::function<base::loop::Task<>()> whenSent = nullptr);

 private:
  // One job that waits for its block-job events: the listeners queue them and wake it. It lives in
  // its DriveBackup, which withdraws it on every way out.
  struct BlockWaiter {
    std::deque<EventData> events;
    base::loop::Wakeup* wake;  // that of the call's group of jobs
  };

  BlockJobs() = default;

  std::map<std::string, BlockWaiter*> pendingBlock;
};

}  // namespace vmkiln::qmp
