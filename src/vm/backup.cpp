// The backup run: every drive marked for backup is copied by QEMU into backup-dir, handed to the
// "backup" hook and removed again.

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <random>


#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "definition/names.h"
#include "qmp/drive_backup.h"
#include "vm/vm.h"

extern char** environ;

namespace vmkiln::vm {
namespace {

// The random part of temporary backup names: it only keeps them apart.
uint64_t randomNumber() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lk(m);
  return rng();
}

// The launcher's environment with BACKUP_CD=dir as the last entry (an inherited one dropped).
std::vector<std::string> hookEnvironment(const std::string& dir) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with("BACKUP_CD=")) env.emplace_back(*e);
  env.push_back("BACKUP_CD=" + dir);
  return env;
}

}  // namespace

base::Status VirtualMachine::StartBackup(const std::function<void(std::string_view)>& out) {
  if (def.backupConfig.empty()) return {};
  if (def.backupDir.empty()) return base::Fail("vm: backup: directory not set");
  std::shared_ptr<qmp::QMP> q;
  std::shared_ptr<qmp::BlockJobs> jobs;
  {
    std::lock_guard lk(mu);
    q = qmp;
    jobs = blockJobs;
  }
  if (!q || !jobs) return base::Fail("vm: backup: qmp not initialized");
  const auto limit = def.backupTimeout == 0 ? std::chrono::nanoseconds(definition::kDefaultBackupTimeout)
                                            : definition::DurationSeconds(def.backupTimeout);
  const std::string config = base::paths::RelativeToFile(file, def.backupConfig);

  for (size_t i = 0; i < def.drives.size(); ++i) {
    if (!def.drives[i].backup) continue;
    const std::string backupName = definition::BackupName(name, i);
    const std::string temporary = definition::BackupTemporaryFile(def.backupDir, backupName, randomNumber());
    const std::string final = definition::BackupFile(def.backupDir, backupName);

    if (auto st = base::RemoveFile(temporary); !st) return st;
    if (auto st = jobs->DriveBackup(*q, definition::DriveNodeName(i), temporary, limit); !st) {
      (void)base::RemoveFile(temporary);
      return st;
    }
    if (::rename(temporary.c_str(), final.c_str()) != 0)
      return base::Fail(base::SysError("rename", temporary + " " + final));

    base::ProcessSpec hook;
    hook.program = "backup";
    hook.args = definition::BackupHookArgs(config, backupName);
    hook.env = hookEnvironment(def.backupDir);
    hook.stdinNull = true;
    auto ended = base::Process::RunWithOutput(std::move(hook), out);
    if (!ended) return base::Fail(ended.error());
    if (auto st = ended->AsStatus(); !st) return st;

    if (auto st = base::RemoveFile(final); !st) return st;
  }
  return {};
}

}  // namespace vmkiln::vm
