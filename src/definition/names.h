#pragma once
// The names vmkiln gives to what it makes for a guest, as pure functions of the guest's name and
// definition: the code that makes each thing and vmkiln --plan both take them from here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vmkiln::definition {

// The run directory of the guest `name`: /run/vmkiln/NAME.
std::string RunDir(std::string_view name);

// The files in a run directory: QEMU's monitor socket, the lock of the launcher that runs the
// guest, the record of what that launcher made on the host, the launcher's control socket, and
// the outcome of the guest's last backup.
std::string QmpSocketPath(std::string_view rundir);
std::string LockPath(std::string_view rundir);
std::string RecordPath(std::string_view rundir);
std::string ControlSocketPath(std::string_view rundir);
std::string LastBackupPath(std::string_view rundir);
// The socket of the channel to the guest agent, which QEMU serves and the launcher alone connects to.
std::string GuestAgentSocketPath(std::string_view rundir);

// The guest's console (its first serial port) goes through two FIFOs the launcher makes and holds
// open, console.in and console.out, which QEMU's pipe chardev finds from the path without its
// ending (ConsolePipePath); the console's log, /var/log/vmkiln/NAME/console.log, and the one before
// it (console.log.1).
std::string ConsolePipePath(std::string_view rundir);
std::string ConsoleInPath(std::string_view rundir);
std::string ConsoleOutPath(std::string_view rundir);
inline constexpr std::string_view kLogDirParent = "/var/log/vmkiln";
std::string LogDir(std::string_view name);
std::string ConsoleLogPath(std::string_view name);
std::string PreviousConsoleLogPath(std::string_view name);
// The id of the console's chardev in QEMU.
inline constexpr std::string_view kConsoleId = "vmkiln-console";

// The guest agent's channel in QEMU: the id of its chardev and of its virtio-serial port (QEMU's
// VSERPORT_CHANGE names the port by it), the port's name, which the agent in the guest looks for,
// and the id of the virtio-serial bus the port is on.
inline constexpr std::string_view kGuestAgentId = "vmkiln-qga";
inline constexpr std::string_view kGuestAgentPortName = "org.qemu.guest_agent.0";
inline constexpr std::string_view kGuestAgentBus = "vmkiln-serial";

// The directory that holds every guest's run directory.
inline constexpr std::string_view kRunDirParent = "/run/vmkiln";

// The group that owns the tap devices beside the run-as user.
inline constexpr std::string_view kTapGroup = "kvm";

// The dnsmasq hosts file of the NIC at position `nic` (from 1) of the guest `name`: HOSTSDIR/NAME-N.
std::string HostsFilePath(std::string_view hostsdir, std::string_view name, size_t nic);

// The private temporary directory is TMPDIR/ followed by this prefix and random digits.
inline constexpr std::string_view kTempDirPrefix = "vmkiln";

// The seed image in the temporary directory, and the volume id cloud-init looks for.
std::string SeedImagePath(std::string_view tmpdir);
inline constexpr std::string_view kSeedVolumeId = "CIDATA";

// The QEMU program of a target architecture: qemu-system-ARCH.
std::string QemuProgram(std::string_view systemTarget);

// QEMU's node name of the drive at position `drive` (from 0): driveN.
std::string DriveNodeName(size_t drive);

// The backup of the drive at position `drive` (from 0) of the guest `name`: NAME_N with N from 1.
std::string BackupName(std::string_view name, size_t drive);

// The file QEMU copies a backup into (a random part keeps runs apart), and the name the copy gets
// once it is complete, both in `dir`.
std::string BackupTemporaryFile(std::string_view dir, std::string_view backupName, uint64_t random);
std::string BackupFile(std::string_view dir, std::string_view backupName);

// In incremental mode: a chain's id, 8 hexadecimal digits of `random`, new with each full backup;
// the backup of a drive in a chain, BACKUPNAME-CHAIN-SEQ (SEQ 0 for the full, then 1, 2, ...); and
// the dirty bitmap that holds the drive's writes since that backup, vmkiln-CHAIN-SEQ.
std::string ChainId(uint64_t random);
std::string ChainBackupName(std::string_view backupName, std::string_view chain, int64_t seq);
std::string BitmapName(std::string_view chain, int64_t seq);
// The chain and place a name of BitmapName's form gives; none for any other name.
struct BitmapPlace {
  std::string chain;
  int64_t seq = 0;
  bool operator==(const BitmapPlace&) const = default;
};
std::optional<BitmapPlace> BitmapOf(std::string_view name);

// The "backup" hook's arguments for one backup: the configuration path, the backup's name and its
// file relative to the hook's working directory (backup-dir).
std::vector<std::string> BackupHookArgs(std::string_view config, std::string_view backupName);

}  // namespace vmkiln::definition
