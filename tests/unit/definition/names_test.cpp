// Every name vmkiln gives to what it makes for a guest, in one table: a change to any of them shows
// here, and the code that makes each thing and vmkiln --plan take them from the same functions.

#include "definition/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vmkiln::definition {
namespace {

TEST(Names, OneTable) {
  const std::string rundir = RunDir("web");
  const std::pair<std::string, std::string> cases[] = {
      {rundir, "/run/vmkiln/web"},
      {RunDir("db.prod"), "/run/vmkiln/db.prod"},
      {QmpSocketPath(rundir), "/run/vmkiln/web/qmp.sock"},
      {LockPath(rundir), "/run/vmkiln/web/lock"},
      {RecordPath(rundir), "/run/vmkiln/web/host.json"},
      {ControlSocketPath(rundir), "/run/vmkiln/web/control"},
      {LastBackupPath(rundir), "/run/vmkiln/web/backup.json"},
      {GuestAgentSocketPath(rundir), "/run/vmkiln/web/qga.sock"},
      {ConsolePipePath(rundir), "/run/vmkiln/web/console"},
      {ConsoleInPath(rundir), "/run/vmkiln/web/console.in"},
      {ConsoleOutPath(rundir), "/run/vmkiln/web/console.out"},
      {LogDir("web"), "/var/log/vmkiln/web"},
      {ConsoleLogPath("web"), "/var/log/vmkiln/web/console.log"},
      {PreviousConsoleLogPath("web"), "/var/log/vmkiln/web/console.log.1"},
      {std::string(kTapGroup), "kvm"},
      {HostsFilePath("/etc/dnsmasq.d/hosts", "web", 1), "/etc/dnsmasq.d/hosts/web-1"},
      {HostsFilePath("hosts/", "web", 12), "hosts/web-12"},
      {std::string(kTempDirPrefix), "vmkiln"},
      {SeedImagePath("/tmp/vmkiln42"), "/tmp/vmkiln42/cloud-init.iso"},
      {std::string(kSeedVolumeId), "CIDATA"},
      {QemuProgram("x86_64"), "qemu-system-x86_64"},
      // QEMU counts drives from 0, backups count them from 1.
      {DriveNodeName(0), "drive0"},
      {DriveNodeName(10), "drive10"},
      {BackupName("web", 0), "web_1"},
      {BackupName("web", 9), "web_10"},
      {BackupTemporaryFile("/var/backups", "web_1", 1234567), "/var/backups/web_1-1234567.qcow2"},
      {BackupTemporaryFile("backups", "web_2", 0), "backups/web_2-0.qcow2"},
      {BackupFile("/var/backups", "web_1"), "/var/backups/web_1.qcow2"},
      {BackupFile("backups/", "web_2"), "backups/web_2.qcow2"},
      {ChainId(0x1234abcd), "1234abcd"},
      {ChainId(0xffffffff00000001), "00000001"},
      {ChainBackupName("web_2", "1234abcd", 0), "web_2-1234abcd-0"},
      {ChainBackupName("web_2", "1234abcd", 12), "web_2-1234abcd-12"},
      {BitmapName("1234abcd", 3), "vmkiln-1234abcd-3"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(BackupHookArgs("/etc/backup/web.conf", "web_1"),
            (std::vector<std::string>{"/etc/backup/web.conf", "web_1", "./web_1.qcow2"}));
}

// A bitmap's name gives its chain and place back; a name of anyone else's gives nothing.
TEST(Names, BitmapNamesReadBack) {
  EXPECT_EQ(BitmapOf(BitmapName("1234abcd", 0)), (BitmapPlace{"1234abcd", 0}));
  EXPECT_EQ(BitmapOf(BitmapName("1234abcd", 41)), (BitmapPlace{"1234abcd", 41}));
  for (const char* other : {"b0", "vmkiln-", "vmkiln-abc", "vmkiln--3", "vmkiln-abc-", "vmkiln-abc-x", "vmkiln-abc-03",
                            "vmkiln-abc-1-2", "vmkiln-abc-99999999999999999999", "libvirt-vmkiln-abc-1"})
    EXPECT_EQ(BitmapOf(other), std::nullopt) << other;
}

}  // namespace
}  // namespace vmkiln::definition
