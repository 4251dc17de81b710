/*
 * Builds paths and names purely from its arguments: nothing is looked up on the host, and no
 * argument is checked. Longer names are layered on shorter ones, so a change to a base such as
 * ConsolePipePath or ConsoleLogPath carries through to what is derived from it. BitmapOf is the
 * one parser here and undoes BitmapName, so the two have to change together.
 */
#include "definition/names.h"

#include <algorithm>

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

std::string GuestAgentSocketPath(std::string_view rundir) { return paths::Join({rundir, "qga.sock"}); }

std::string ConsolePipePath(std::string_view rundir) { return paths::Join({rundir, "console"}); }

std::string ConsoleInPath(std::string_view rundir) { return ConsolePipePath(rundir) + ".in"; }

std::string ConsoleOutPath(std::string_view rundir) { return ConsolePipePath(rundir) + ".out"; }

std::string LogDir(std::string_view name) { return paths::Join({kLogDirParent, name}); }

std::string ConsoleLogPath(std::string_view name) { return paths::Join({LogDir(name), "console.log"}); }

std::string PreviousConsoleLogPath(std::string_view name) { return ConsoleLogPath(name) + ".1"; }

std::string HostsFilePath(std::string_view hostsdir, std::string_view name, size_t nic) {
  return paths::Join({hostsdir, fmt::format("{}-{}", name, nic)});
}

std::string SeedImagePath(std::string_view tmpdir) { return paths::Join({tmpdir, "cloud-init.iso"}); }

std::string QemuProgram(std::string_view systemTarget) { return fmt::format("qemu-system-{}", systemTarget); }

std::string DriveNodeName(size_t drive) { return fmt::format("drive{}", drive); }

// The position is shifted by one here but not in DriveNodeName: drive 0 of guest "web" is "web_1"
// here and "drive0" in QEMU.
std::string BackupName(std::string_view name, size_t drive) { return fmt::format("{}_{}", name, drive + 1); }

std::string BackupTemporaryFile(std::string_view dir, std::string_view backupName, uint64_t random) {
  return paths::Join({dir, fmt::format("{}-{}.qcow2", backupName, random)});
}

std::string BackupFile(std::string_view dir, std::string_view backupName) {
  return paths::Join({dir, fmt::format("{}.qcow2", backupName)});
}

// The mask keeps the low 32 bits, as the width in the format is only a minimum: 0x1000000ab gives
// "000000ab", not nine digits.
std::string ChainId(uint64_t random) { return fmt::format("{:08x}", random & 0xffffffffu); }

std::string ChainBackupName(std::string_view backupName, std::string_view chain, int64_t seq) {
  return fmt::format("{}-{}-{}", backupName, chain, seq);
}

namespace {
constexpr std::string_view kBitmapPrefix = "vmkiln-";
}  // namespace

std::string BitmapName(std::string_view chain, int64_t seq) { return fmt::format("{}{}-{}", kBitmapPrefix, chain, seq); }

std::optional<BitmapPlace> BitmapOf(std::string_view name) {
  if (!name.starts_with(kBitmapPrefix)) return std::nullopt;
  name.remove_prefix(kBitmapPrefix.size());
  // The first dash ends the chain, which works because ChainId yields hexadecimal digits only.
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  const std::string_view chain = name.substr(0, dash), seq = name.substr(dash + 1);
  // At most 18 digits always fit an int64_t, so std::stoll below cannot throw. Refusing leading
  // zeros leaves one spelling per number: "0" and "12" pass, "012" does not.
  if (seq.empty() || seq.size() > 18 || !std::ranges::all_of(seq, [](char c) { return c >= '0' && c <= '9'; }) ||
      (seq.size() > 1 && seq[0] == '0'))
    return std::nullopt;
  return BitmapPlace{std::string(chain), std::stoll(std::string(seq))};
}

// The file name has to stay the one BackupFile builds, or the hook would be pointed at a file that
// does not exist.
std::vector<std::string> BackupHookArgs(std::string_view config, std::string_view backupName) {
  return {std::string(config), std::string(backupName), fmt::format("./{}.qcow2", backupName)};
}

}  // namespace vmkiln::definition
