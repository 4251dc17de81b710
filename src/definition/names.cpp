/*
 * Builds every string from its arguments and fixed text alone, so equal arguments give equal names
 * wherever they are asked for. The result of RunDir feeds the functions for the files inside it,
 * and that of BackupName feeds the backup file and hook functions.
 */
#include "definition/names.h"

#include <fmt/format.h>

#include "base/paths.h"

namespace vmkiln::definition {

namespace paths = base::paths;

std::string RunDir(std::string_view name) { return paths::Join({kRunDirParent, name}); }

std::string QmpSocketPath(std::string_view rundir) { return paths::Join({rundir, "qmp.sock"}); }

std::string LockPath(std::string_view rundir) { return paths::Join({rundir, "lock"}); }

std::string RecordPath(std::string_view rundir) { return paths::Join({rundir, "host.json"}); }

std::string ControlSocketPath(std::string_view rundir) { return paths::Join({rundir, "control"}); }

std::string LastBackupPath(std::string_view rundir) { return paths::Join({rundir, "backup.json"}); }

// Takes `nic` already counted from 1 and adds nothing, unlike BackupName.
std::string HostsFilePath(std::string_view hostsdir, std::string_view name, size_t nic) {
  return paths::Join({hostsdir, fmt::format("{}-{}", name, nic)});
}

std::string SeedImagePath(std::string_view tmpdir) { return paths::Join({tmpdir, "cloud-init.iso"}); }

std::string QemuProgram(std::string_view systemTarget) { return fmt::format("qemu-system-{}", systemTarget); }

std::string DriveNodeName(size_t drive) { return fmt::format("drive{}", drive); }

// Drive 0 of guest "web" gives "web_1", while its node name stays "drive0".
std::string BackupName(std::string_view name, size_t drive) { return fmt::format("{}_{}", name, drive + 1); }

std::string BackupTemporaryFile(std::string_view dir, std::string_view backupName, uint64_t random) {
  return paths::Join({dir, fmt::format("{}-{}.qcow2", backupName, random)});
}

std::string BackupFile(std::string_view dir, std::string_view backupName) {
  return paths::Join({dir, fmt::format("{}.qcow2", backupName)});
}

std::vector<std::string> BackupHookArgs(std::string_view config, std::string_view backupName) {
  // The leading "./" keeps the file argument from starting with '-' when the backup name does.
  return {std::string(config), std::string(backupName), fmt::format("./{}.qcow2", backupName)};
}

}  // namespace vmkiln::definition
