// The backup run: every drive marked for backup is copied by QEMU into backup-dir, handed to the
// "backup" hook and removed again.

#include <unistd.h>

#include <algorithm>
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
#include "vm/life.h"
#include "vm/vm.h"

extern char** environ;

namespace vmkiln::vm {
namespace {

using namespace asio::experimental::awaitable_operators;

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

base::loop::Task<base::Status> Life::backup(const ping::Writer& out) {
  const Definition& def = vm.def;
  if (def.backupConfig.empty()) co_return base::Status{};
  if (def.backupDir.empty()) co_return base::Fail("vm: backup: directory not set");
  if (!qmp || !blockJobs) co_return base::Fail("vm: backup: qmp not initialized");
  const auto limit = def.backupTimeout == 0 ? std::chrono::nanoseconds(definition::kDefaultBackupTimeout)
                                            : definition::DurationSeconds(def.backupTimeout);
  const std::string config = base::paths::RelativeToFile(vm.file, def.backupConfig);
  const auto dir = vm.backupDir();
  if (!dir) co_return base::Fail(base::Error::Wrap("vm: backup", dir.error()));
  const base::Error stopped("vm: backup: stopped by the shutdown");

  vm.backupDrives = static_cast<size_t>(std::ranges::count_if(def.drives, &definition::Drive::backup));
  vm.backupDrive = 0;
  for (size_t i = 0; i < def.drives.size(); ++i) {
    if (!def.drives[i].backup) continue;
    if (quitting.IsSet()) co_return base::Fail(stopped);
    ++vm.backupDrive;
    Enter(control::State::backingUp);
    const std::string backupName = definition::BackupName(vm.name, i);
    const std::string drive = fmt::format("drive {} ({})", i + 1, backupName);
    const std::string temporary = definition::BackupTemporaryFile(*dir, backupName, base::RandomNumber());
    const std::string final = definition::BackupFile(*dir, backupName);

    VMKILN_CO_CHECK(base::RemoveFile(temporary));
    // The copy is cancelled when the life quits; a copy that did not complete never stays.
    const base::Status copied = co_await blockJobs->DriveBackup(*qmp, definition::DriveNodeName(i), temporary, limit, &quitting);
    if (!copied) {
      (void)base::RemoveFile(temporary);
      co_return base::Fail(base::Error::Wrap("vm: backup of " + drive, copied.error()));
    }
    if (::rename(temporary.c_str(), final.c_str()) != 0)
      co_return base::Fail(base::SysError("rename", temporary + " " + final));

    if (quitting.IsSet()) co_return base::Fail(stopped);
    base::ProcessSpec launch;
    launch.program = "backup";
    launch.args = definition::BackupHookArgs(config, backupName);
    launch.env = hookEnvironment(def.backupDir);
    launch.stdinNull = true;
    const std::string hookOf = "vm: backup hook for " + drive;
    auto hookEnd = co_await runHook(std::move(launch), out);
    if (!hookEnd) co_return base::Fail(base::Error::Wrap(hookOf, hookEnd.error()));
    if (auto st = hookEnd->AsStatus(); !st)
      co_return base::Fail(base::Error::Wrap(quitting.IsSet() ? hookOf + ": ended by the shutdown" : hookOf, st.error()));

    VMKILN_CO_CHECK(base::RemoveFile(final));
  }
  co_return base::Status{};
}

}  // namespace vmkiln::vm
