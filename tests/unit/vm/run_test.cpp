// The guest's life without a guest: what Run, Close and Reset do before or instead of QEMU.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "vm/vm.h"

namespace vmkiln::vm {
namespace {

// A record whose command line builds: one drive, one NIC with a (pretend) tap device. The target
// names no installed emulator, so a QEMU started by mistake shows up as a start error instead.
std::unique_ptr<VirtualMachine> runnable() {
  auto vm = std::make_unique<VirtualMachine>("web", "/srv/vms/web.yml");
  vm->SystemTarget = "vmkiln-test-none";
  Drive drive;
  drive.File = "/srv/vms/web.qcow2";
  vm->Drives.push_back(drive);
  NIC nic;
  nic.Tap = TapRecord{"br0", "52:54:00:12:34:56", ""};
  nic.device = netdev::Interface{7, "qtap7"};
  vm->NICs.push_back(nic);
  return vm;
}

TEST(Run, NoQemuStartsOnceCloseHasBegun) {
  auto vm = std::make_unique<VirtualMachine>("web", "/srv/vms/web.yml");
  ASSERT_TRUE(vm->Close());
  // The definition gains what a start needs only now, so that Close released nothing real.
  auto ready = runnable();
  vm->SystemTarget = ready->SystemTarget;
  vm->Drives = ready->Drives;
  vm->NICs = ready->NICs;
  auto r = vm->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vm: shutting down");
  EXPECT_EQ(vm->cmd, nullptr);
  EXPECT_FALSE(vm->exit.IsSet());
}

TEST(Run, RefusalsBeforeAnythingStarts) {
  auto vm = runnable();
  vm->RAM = "2g";
  EXPECT_EQ(vm->Run().error().Text(), "vm: invalid RAM size: 2g");

  vm = runnable();
  auto r = vm->Run();  // the start itself fails: nothing on PATH has this name
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exec: \"qemu-system-vmkiln-test-none\": executable file not found in $PATH");
  EXPECT_EQ(vm->cmd, nullptr);
  EXPECT_FALSE(vm->exit.IsSet());

  vm->exit.Set();
  EXPECT_EQ(vm->Run().error().Text(), "vm: runs only once");

  EXPECT_EQ(vm->Reset().error().Text(), "vm: reset: qmp not initialized");
}

TEST(Run, CloseOfARecordThatNeverRanOnlyReleases) {
  char dir[] = "/tmp/vmkilnXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto vm = std::make_unique<VirtualMachine>("web", "/srv/vms/web.yml");
  vm->tmpdir = dir;
  ASSERT_TRUE(vm->Close());
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(vm->tmpdir, "");
  ASSERT_TRUE(vm->Close());  // a second release has nothing left to do
}

}  // namespace
}  // namespace vmkiln::vm
