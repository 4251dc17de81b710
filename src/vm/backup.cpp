// The backup run: every drive marked for backup is copied by QEMU into backup-dir, handed to the
// "backup" hook and removed again.

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <random>

#include <fmt/format.h>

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

base::Result<std::string> VirtualMachine::backupDir() const {
  if (base::paths::IsAbs(def.backupDir)) return def.backupDir;
  auto cwd = base::CurrentDir();
  if (!cwd) return base::Fail(cwd.error());
  return base::paths::Join({*cwd, def.backupDir});
}

base::Result<base::ExitStatus> VirtualMachine::runHook(base::ProcessSpec spec,
                                                       const std::function<void(std::string_view)>& out) {
  spec.ownProcessGroup = true;
  std::shared_ptr<base::Process> late;
  auto ended = base::Process::RunWithOutput(std::move(spec), out, [&](const std::shared_ptr<base::Process>& p) {
    std::lock_guard lk(mu);
    // Close has begun since the run last looked: it will not end this hook, so the run does.
    if (closing.IsSet()) late = p;
    else hook = p;
  });
  // No lock is held while the group ends.
  if (late) (void)late->EndGroup(kHookGrace, kHookKilledWait);
  std::lock_guard lk(mu);
  hook.reset();
  return ended;
}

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
  const auto dir = backupDir();
  if (!dir) return base::Fail(base::Error::Wrap("vm: backup", dir.error()));
  const base::Error stopped("vm: backup: stopped by the shutdown");

  for (size_t i = 0; i < def.drives.size(); ++i) {
    if (!def.drives[i].backup) continue;
    if (closing.IsSet()) return base::Fail(stopped);
    const std::string backupName = definition::BackupName(name, i);
    const std::string drive = fmt::format("drive {} ({})", i + 1, backupName);
    const std::string temporary = definition::BackupTemporaryFile(*dir, backupName, randomNumber());
    const std::string final = definition::BackupFile(*dir, backupName);

    if (auto st = base::RemoveFile(temporary); !st) return st;
    // The copy is cancelled when Close begins; a copy that did not complete never stays.
    if (auto st = jobs->DriveBackup(*q, definition::DriveNodeName(i), temporary, limit, &closing); !st) {
      (void)base::RemoveFile(temporary);
      return base::Fail(base::Error::Wrap("vm: backup of " + drive, st.error()));
    }
    if (::rename(temporary.c_str(), final.c_str()) != 0)
      return base::Fail(base::SysError("rename", temporary + " " + final));

    if (closing.IsSet()) return base::Fail(stopped);
    base::ProcessSpec spec;
    spec.program = "backup";
    spec.args = definition::BackupHookArgs(config, backupName);
    spec.env = hookEnvironment(def.backupDir);
    spec.stdinNull = true;
    const std::string hookOf = "vm: backup hook for " + drive;
    auto ended = runHook(std::move(spec), out);
    if (!ended) return base::Fail(base::Error::Wrap(hookOf, ended.error()));
    if (auto st = ended->AsStatus(); !st)
      return base::Fail(base::Error::Wrap(closing.IsSet() ? hookOf + ": ended by the shutdown" : hookOf, st.error()));

    if (auto st = base::RemoveFile(final); !st) return st;
  }
  return {};
}

}  // namespace vmkiln::vm
