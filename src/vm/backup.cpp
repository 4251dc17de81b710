// The backup run: every drive marked for backup is copied by QEMU into backup-dir, handed to the
// "backup" hook and removed again.

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <cstdio>
#include <exception>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "definition/names.h"
#include "base/process_loop.h"
#include "qmp/drive_backup.h"
#include "qmp/guest_agent.h"
#include "vm/backup_plan.h"
#include "vm/life.h"
#include "vm/vm.h"

extern char** environ;


namespace vmkiln::vm {
namespace {

using namespace asio::experimental::awaitable_operators;

// What the hook is told of the file it is given, besides its arguments.
struct HookFacts {
  std::string kind;    // "full" or "incremental"
  std::string chain;   // empty in full mode
  int64_t seq = 0;     // the file's place in the chain
  std::string parent;  // the backup name of the file it follows; empty for a full
  bool quiesced = false;  // the guest's filesystems were frozen for the copy's instant
};

// The launcher's environment with the hook's own entries after it, BACKUP_CD=dir the last one
// (inherited ones dropped).
std::vector<std::string> hookEnvironment(const std::string& dir, const HookFacts& f) {
  const std::vector<std::string> own = {"BACKUP_KIND=" + f.kind,
                                        "BACKUP_CHAIN=" + f.chain,
                                        "BACKUP_SEQ=" + std::to_string(f.seq),
                                        "BACKUP_PARENT=" + f.parent,
                                        std::string("BACKUP_QUIESCED=") + (f.quiesced ? "1" : "0"),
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
  // Whether QEMU took the copies' command: the bitmaps it makes exist from then on.
  bool started = false;
};

// One drive of the run: its copy, and how its file is handed over.
struct Life::DriveCopy {
  size_t index = 0;  // its position in the definition, from 0
  std::string backupName, node, drive, fileName, temporary, final;
  CopyPlan plan;
  HookFacts facts;
  qmp::BackupJob job;
};

base::loop::Task<base::Status> Life::backup(const ping::Writer& out, bool forced) {
  const Definition& def = vm.def;
  if (def.backupConfig.empty()) co_return base::Status{};
  if (def.backupDir.empty()) co_return base::Fail("vm: backup: directory not set");
  if (!qmp || !blockJobs) co_return base::Fail("vm: backup: qmp not initialized");
  BackupRun run{out, forced, definition::Incremental(def), {}, {}, {}, {}, false};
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
  const base::Error stopped("vm: backup: stopped by the shutdown");

  std::vector<DriveCopy> copies;
  for (size_t i = 0; i < def.drives.size(); ++i) {
    if (!def.drives[i].backup) continue;
    DriveCopy& c = copies.emplace_back();
    c.index = i;
    co_await planCopy(run, c);
    if (auto removed = base::RemoveFile(c.temporary); !removed) co_return removed;
  }
  if (quitting.IsSet()) co_return base::Fail(stopped);
  vm.backupDrives = copies.size();
  vm.backupDrive = copies.empty() ? 0 : 1;
  Enter(control::State::backingUp);

  // Every drive from one instant, the guest's filesystems frozen for it when its agent answers
  // (and thawed as soon as QEMU has the copies' command, whatever became of the freeze); a copy that
  // did not complete never stays, nor does the bitmap made with it: the older one still holds every
  // write since the last backup. The copies are cancelled when the life quits.
  const Freeze freeze = co_await freezeGuest();
  backupQuiesced = freeze.frozen;
  for (auto& c : copies) c.facts.quiesced = freeze.frozen;
  bool thawed = !freeze.asked;
  std::function<base::loop::Task<>()> thaw = [this, &thawed]() -> base::loop::Task<> {
    if (thawed) co_return;
    thawed = true;
    co_await thawGuest();
  };
  std::vector<qmp::BackupJob> jobs;
  for (auto& c : copies) jobs.push_back(std::move(c.job));
  const std::vector<base::Status> copied =
      co_await blockJobs->Backups(*qmp, std::move(jobs), run.limit, &quitting, &run.started, thaw);
  co_await thaw();
  for (size_t k = 0; k < copies.size(); ++k) {
    if (copied[k]) continue;
    co_await abandonCopies(run, copies, 0);
    co_return base::Fail(base::Error::Wrap("vm: backup of " + copies[k].drive, copied[k].error()));
  }

  // Handed over one by one, in drive order.
  for (size_t k = 0; k < copies.size(); ++k) {
    // The service manager hears of each drive once: the first one is under way since the copies.
    if (k > 0) {
      vm.backupDrive = k + 1;
      Enter(control::State::backingUp);
    }
    const base::Status handed = co_await handOver(run, copies[k]);
    if (!handed) {
      // This drive's file stays where it is (renamed or not); the later drives' copies go.
      co_await dropAddedBitmap(run, copies[k]);
      co_await abandonCopies(run, copies, k + 1);
      co_return handed;
    }
  }
  co_return base::Status{};
}

base::loop::Task<Life::Freeze> Life::freezeGuest() {
  if (!vm.def.guestAgent) co_return Freeze{};
  const auto timeout = definition::DurationSeconds(vm.def.guestAgentTimeout);
  const char* crash = "the copies are crash-consistent";
  if (!agent || !agentOpen) {
    Warn(base::Error(fmt::format("vm: backup: the guest agent {}: {}", agent ? "is not running in the guest (its port is closed)"
                                                                             : "has no channel", crash)));
    co_return Freeze{};
  }
  const base::Status synced = co_await agent->Sync(timeout);
  if (!synced) {
    Warn(base::Error::Wrap(fmt::format("vm: backup: the guest agent does not answer, {}", crash), synced.error()));
    co_return Freeze{};
  }
  const auto frozen = co_await agent->Execute("guest-fsfreeze-freeze", nullptr, timeout);
  if (!frozen) {
    // A freeze that has not answered may still be under way: the thaw follows all the same.
    Warn(base::Error::Wrap(fmt::format("vm: backup: the guest's filesystems were not frozen, {}", crash), frozen.error()));
    co_return Freeze{true, false};
  }
  co_return Freeze{true, true};
}

base::loop::Task<> Life::thawGuest() {
  if (!agent) co_return;
  const auto timeout = definition::DurationSeconds(vm.def.guestAgentTimeout);
  (void)co_await agent->Execute("guest-fsfreeze-thaw", nullptr, timeout);
  const auto state = co_await agent->Execute("guest-fsfreeze-status", nullptr, timeout);
  if (state && *state == "thawed") co_return;
  // Never left frozen: the thaw is asked for again every second, beside whatever the life does,
  // until the guest says it is thawed or QEMU has ended.
  Warn(base::Error(fmt::format("vm: backup: the guest has not said that its filesystems are thawed ({}): asking again every {} s",
                               state ? base::DumpJson(*state) : state.error().Text(), kThawRepeat.count())));
  asio::co_spawn(co_await asio::this_coro::executor, keepThawing(agent), asio::detached);
}

base::loop::Task<> Life::keepThawing(std::shared_ptr<qmp::GuestAgent> channel) {
  const auto timeout = definition::DurationSeconds(vm.def.guestAgentTimeout);
  for (;;) {
    co_await (base::loop::Sleep(kThawRepeat) || done.Wait());
    if (done.IsSet() || vm.Ended()) co_return;
    (void)co_await channel->Execute("guest-fsfreeze-thaw", nullptr, timeout);
    const auto state = co_await channel->Execute("guest-fsfreeze-status", nullptr, timeout);
    if (state && *state == "thawed") {
      Warn(base::Error("vm: backup: the guest's filesystems are thawed"));
      co_return;
    }
  }
}

base::loop::Task<> Life::planCopy(BackupRun& run, DriveCopy& c) {
  const Definition& def = vm.def;
  c.backupName = definition::BackupName(vm.name, c.index);
  c.node = definition::DriveNodeName(c.index);
  c.drive = fmt::format("drive {} ({})", c.index + 1, c.backupName);
  c.job.device = c.node;
  c.job.speed = def.backupSpeed;
  c.facts = {"full", "", 0, "", false};
  c.fileName = c.backupName;
  if (run.incremental) {
    c.plan = PlanCopy(backupRecord.FindDrive(static_cast<int64_t>(c.index + 1)), run.nodes[c.node], def.backupFullEvery,
                      run.forced, definition::ChainId(base::RandomNumber()));
    const CopyPlan& plan = c.plan;
    if (plan.full) Warn(base::Error(fmt::format("vm: backup of {}: a full copy, chain {}: {}", c.drive, plan.chain, plan.reason)));
    for (const auto& stale : plan.removeBefore) co_await dropBitmap(c.node, stale, c.drive);
    c.fileName = definition::ChainBackupName(c.backupName, plan.chain, plan.seq);
    c.facts = {plan.full ? "full" : "incremental", plan.chain, plan.seq,
               plan.full ? "" : definition::ChainBackupName(c.backupName, plan.chain, plan.seq - 1), false};
    c.job.bitmap = plan.base;
    c.job.add = plan.added;
  }
  c.temporary = definition::BackupTemporaryFile(run.dir, c.fileName, base::RandomNumber());
  c.final = definition::BackupFile(run.dir, c.fileName);
  c.job.target = c.temporary;
}

base::loop::Task<> Life::dropAddedBitmap(BackupRun& run, DriveCopy& c) {
  if (!run.incremental || !run.started || c.plan.added.name.empty()) co_return;
  co_await dropBitmap(c.node, c.plan.added.name, c.drive);
  c.plan.added.name.clear();
}

base::loop::Task<> Life::abandonCopies(BackupRun& run, std::vector<DriveCopy>& copies, size_t from) {
  for (size_t k = from; k < copies.size(); ++k) {
    (void)base::RemoveFile(copies[k].temporary);
    co_await dropAddedBitmap(run, copies[k]);
  }
}

base::loop::Task<base::Status> Life::handOver(BackupRun& run, DriveCopy& c) {
  if (::rename(c.temporary.c_str(), c.final.c_str()) != 0) co_return base::Fail(base::SysError("rename", c.temporary + " " + c.final));
  if (quitting.IsSet()) co_return base::Fail("vm: backup: stopped by the shutdown");
  base::ProcessSpec launch;
  launch.program = "backup";
  launch.args = definition::BackupHookArgs(run.config, c.fileName);
  launch.env = hookEnvironment(vm.def.backupDir, c.facts);
  launch.stdinNull = true;
  const std::string hookOf = "vm: backup hook for " + c.drive;
  auto hookEnd = co_await runHook(std::move(launch), run.out);
  if (!hookEnd) co_return base::Fail(base::Error::Wrap(hookOf, hookEnd.error()));
  if (auto st = hookEnd->AsStatus(); !st)
    co_return base::Fail(base::Error::Wrap(quitting.IsSet() ? hookOf + ": ended by the shutdown" : hookOf, st.error()));

  // Handed over: the drive's chain has come this far.
  control::DriveChain& entry = backupRecord.Drive(static_cast<int64_t>(c.index + 1));
  entry.backup = c.fileName;
  entry.kind = c.facts.kind;
  entry.time = static_cast<int64_t>(::time(nullptr));
  entry.reason = c.plan.full ? c.plan.reason : "";
  if (run.incremental) {
    entry.chain = c.plan.chain;
    entry.seq = c.plan.seq;
    if (c.plan.full) entry.fullTime = entry.time;
    for (const auto& old : c.plan.removeAfter) retiredBitmaps.emplace_back(c.node, old);
  }
  (c.plan.full ? copiedFull : copiedIncrement) = true;
  // Its bitmap is the chain's now: a failure from here on leaves it.
  c.plan.added.name.clear();
  const base::Status removed = base::RemoveFile(c.final);
  co_return removed;
}

}  // namespace vmkiln::vm
