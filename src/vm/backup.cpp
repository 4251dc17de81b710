// The backup run: every drive marked for backup is copied by QEMU into backup-dir, handed to the
// "backup" hook and removed again.

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <cstdio>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "definition/names.h"
#include "base/process_loop.h"
#include "qmp/drive_backup.h"
#include "vm/backup_plan.h"
#include "vm/life.h"
#include "vm/vm.h"

extern char** environ;

// g++ 12 takes the frame of a coroutine as large as backupDrive's, allocated and freed by Asio's
// recycling allocator, for a pointer freed by the wrong operator delete: a false alarm.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vmkiln::vm {
namespace {

using namespace asio::experimental::awaitable_operators;

// What the hook is told of the file it is given, besides its arguments.
struct HookFacts {
  std::string kind;    // "full" or "incremental"
  std::string chain;   // empty in full mode
  int64_t seq = 0;     // the file's place in the chain
  std::string parent;  // the backup name of the file it follows; empty for a full
};

// The launcher's environment with the hook's own entries after it, BACKUP_CD=dir the last one
// (inherited ones dropped).
std::vector<std::string> hookEnvironment(const std::string& dir, const HookFacts& f) {
  const std::vector<std::string> own = {"BACKUP_KIND=" + f.kind, "BACKUP_CHAIN=" + f.chain,
                                        "BACKUP_SEQ=" + std::to_string(f.seq), "BACKUP_PARENT=" + f.parent,
                                        "BACKUP_CD=" + dir};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (std::ranges::none_of(own, [&](const std::string& o) { return entry.starts_with(o.substr(0, o.find('=') + 1)); }))
      env.emplace_back(entry);
  }
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

}  // namespace

base::Result<std::string> VirtualMachine::backupDir() const {
  if (base::paths::IsAbs(def.backupDir)) return def.backupDir;
  const std::string cwd = TRY(base::CurrentDir());
  return base::paths::Join({cwd, def.backupDir});
}

namespace {

// Ends the hook's process group once the life quits, unless the hook has ended first; `finished`
// is set when there is nothing more to do.
base::loop::Task<> endHookOnQuit(Life& l, std::shared_ptr<base::Process>& hook, base::loop::Flag& hookEnded,
                                 base::loop::Flag& finished) {
  try {
    co_await (l.quitting.Wait() || hookEnded.Wait());
  } catch (...) {
  }
  if (!hookEnded.IsSet() && hook) (void)co_await base::EndGroup(*hook, VirtualMachine::kHookGrace, VirtualMachine::kHookKilledWait);
  finished.Set();
}

}  // namespace

base::loop::Task<base::Result<base::ExitStatus>> Life::runHook(base::ProcessSpec launch, const ping::Writer& out) {
  auto ex = co_await asio::this_coro::executor;
  launch.ownProcessGroup = true;
  std::shared_ptr<base::Process> hook;
  base::loop::Flag hookEnded(ex), finished(ex);
  asio::co_spawn(ex, endHookOnQuit(*this, hook, hookEnded, finished), asio::detached);
  base::Result<base::ExitStatus> status = base::ExitStatus{};
  std::exception_ptr failed;
  try {
    status = co_await base::RunWithOutput(std::move(launch), out, [&hook](const std::shared_ptr<base::Process>& p) { hook = p; });
  } catch (...) {
    failed = std::current_exception();
  }
  hookEnded.Set();
  // An ending of the group under way goes on to its end: the hook's children may still run.
  co_await finished.Wait();
  if (failed) std::rethrow_exception(failed);
  co_return status;
}

base::loop::Task<> Life::dropBitmap(const std::string& node, const std::string& name, const std::string& drive) {
  const base::Status removed = co_await qmp::RemoveDirtyBitmap(*qmp, node, name);
  // A QEMU that has ended took it along, or keeps it in its image for the next run to remove.
  if (!removed && !qmp->Ended().IsSet())
    Warn(base::Error::Wrap(fmt::format("vm: backup of {}: removing the bitmap {}", drive, name), removed.error()));
}

// What every drive's backup of one run shares.
struct Life::BackupRun {
  const ping::Writer& out;
  bool forced = false;
  bool incremental = false;
  std::chrono::nanoseconds limit{};
  std::string config, dir;
  // What QEMU says of the drives' nodes (incremental mode): their formats and dirty bitmaps.
  std::map<std::string, qmp::BlockNode> nodes;
};

base::loop::Task<base::Status> Life::backup(const ping::Writer& out, bool forced) {
  const Definition& def = vm.def;
  if (def.backupConfig.empty()) co_return base::Status{};
  if (def.backupDir.empty()) co_return base::Fail("vm: backup: directory not set");
  if (!qmp || !blockJobs) co_return base::Fail("vm: backup: qmp not initialized");
  BackupRun run{out, forced, definition::Incremental(def), {}, {}, {}, {}};
  run.limit = def.backupTimeout == 0 ? std::chrono::nanoseconds(definition::kDefaultBackupTimeout)
                                     : definition::DurationSeconds(def.backupTimeout);
  run.config = base::paths::RelativeToFile(vm.file, def.backupConfig);
  const auto dir = vm.backupDir();
  if (!dir) co_return base::Fail(base::Error::Wrap("vm: backup", dir.error()));
  run.dir = *dir;
  if (run.incremental) {
    auto found = co_await qmp::QueryBlockNodes(*qmp);
    if (!found) co_return base::Fail(base::Error::Wrap("vm: backup", found.error()));
    run.nodes = std::move(*found);
  }

  vm.backupDrives = static_cast<size_t>(std::ranges::count_if(def.drives, &definition::Drive::backup));
  vm.backupDrive = 0;
  for (size_t i = 0; i < def.drives.size(); ++i) {
    if (!def.drives[i].backup) continue;
    if (quitting.IsSet()) co_return base::Fail("vm: backup: stopped by the shutdown");
    ++vm.backupDrive;
    Enter(control::State::backingUp);
    const base::Status copied = co_await backupDrive(run, i);
    if (!copied) co_return copied;
  }
  co_return base::Status{};
}

base::loop::Task<base::Status> Life::backupDrive(BackupRun& run, size_t i) {
  const Definition& def = vm.def;
  const auto position = static_cast<int64_t>(i + 1);
  const std::string backupName = definition::BackupName(vm.name, i);
  const std::string node = definition::DriveNodeName(i);
  const std::string drive = fmt::format("drive {} ({})", i + 1, backupName);

  qmp::BackupJob job;
  job.device = node;
  job.speed = def.backupSpeed;
  HookFacts facts{"full", "", 0, ""};
  std::string fileName = backupName;
  CopyPlan plan;
  if (run.incremental) {
    plan = PlanCopy(backupRecord.FindDrive(position), run.nodes[node], def.backupFullEvery, run.forced,
                    definition::ChainId(base::RandomNumber()));
    if (plan.full) Warn(base::Error(fmt::format("vm: backup of {}: a full copy, chain {}: {}", drive, plan.chain, plan.reason)));
    for (const auto& stale : plan.removeBefore) co_await dropBitmap(node, stale, drive);
    fileName = definition::ChainBackupName(backupName, plan.chain, plan.seq);
    facts = {plan.full ? "full" : "incremental", plan.chain, plan.seq,
             plan.full ? "" : definition::ChainBackupName(backupName, plan.chain, plan.seq - 1)};
    job.bitmap = plan.base;
    job.add = plan.added;
  }
  const std::string temporary = definition::BackupTemporaryFile(run.dir, fileName, base::RandomNumber());
  const std::string final = definition::BackupFile(run.dir, fileName);

  VMKILN_CO_CHECK(base::RemoveFile(temporary));
  job.target = temporary;
  // The copy is cancelled when the life quits; a copy that did not complete never stays, nor does
  // the bitmap made with it: the older one still holds every write since the last backup.
  bool started = false;
  base::Status handed = co_await blockJobs->DriveBackup(*qmp, std::move(job), run.limit, &quitting, &started);
  if (!handed) {
    (void)base::RemoveFile(temporary);
    handed = base::Fail(base::Error::Wrap("vm: backup of " + drive, handed.error()));
  } else if (::rename(temporary.c_str(), final.c_str()) != 0) {
    handed = base::Fail(base::SysError("rename", temporary + " " + final));
  } else if (quitting.IsSet()) {
    handed = base::Fail("vm: backup: stopped by the shutdown");
  } else {
    base::ProcessSpec launch;
    launch.program = "backup";
    launch.args = definition::BackupHookArgs(run.config, fileName);
    launch.env = hookEnvironment(def.backupDir, facts);
    launch.stdinNull = true;
    const std::string hookOf = "vm: backup hook for " + drive;
    auto hookEnd = co_await runHook(std::move(launch), run.out);
    if (!hookEnd) handed = base::Fail(base::Error::Wrap(hookOf, hookEnd.error()));
    else if (auto st = hookEnd->AsStatus(); !st)
      handed = base::Fail(base::Error::Wrap(quitting.IsSet() ? hookOf + ": ended by the shutdown" : hookOf, st.error()));
  }
  if (!handed) {
    if (run.incremental && started) co_await dropBitmap(node, plan.added.name, drive);
    co_return handed;
  }

  // Handed over: the drive's chain has come this far.
  control::DriveChain& entry = backupRecord.Drive(position);
  entry.backup = fileName;
  entry.kind = facts.kind;
  entry.time = static_cast<int64_t>(::time(nullptr));
  entry.reason = plan.full ? plan.reason : "";
  if (run.incremental) {
    entry.chain = plan.chain;
    entry.seq = plan.seq;
    if (plan.full) entry.fullTime = entry.time;
    for (const auto& old : plan.removeAfter) retiredBitmaps.emplace_back(node, old);
  }
  (plan.full ? copiedFull : copiedIncrement) = true;
  const base::Status removed = base::RemoveFile(final);
  co_return removed;
}

}  // namespace vmkiln::vm
