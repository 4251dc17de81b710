// The guest's life without a guest: what Run and Close do before or instead of QEMU.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/temp_dir.h"
#include "host/tap_device.h"
#include "host/temp_directory.h"
#include "vm/vm.h"

// Records are written with designated initializers; g++ 12 still warns about the members left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vmkiln::vm {
namespace {

using namespace definition;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A definition whose command line builds: one drive, one NIC. The target names no installed
// emulator, so a QEMU started by mistake shows up as a start error instead.
Definition runnable(const std::string& target = "vmkiln-test-none") {
  Definition def;
  def.systemTarget = target;
  def.drives.push_back(Drive{.file = "/srv/vms/web.qcow2"});
  NIC nic;
  nic.tap = Tap{.bridge = "vmktest-nobr", .macAddress = "52:54:00:12:34:56"};
  def.nics.push_back(nic);
  return def;
}

// The host side of a guest whose tap device is a pretend one: its bridge does not exist, so no
// real device is ever touched.
Host pretendHost(const std::string& qmpsocket = "") {
  std::vector<std::unique_ptr<host::Resource>> resources;
  resources.push_back(std::make_unique<host::TapDevice>("vmktest-nobr", netdev::Interface{7, "qtap7"}));
  return Host("web", {.qmpsocket = qmpsocket}, std::move(resources), "", 0s);
}

// What the launcher's table says of SIGTERM; the tests send no signal.
constexpr HandledSignal kSignals[] = {{SIGTERM, control::Command::stop, base::signals::Unserved::end}};

TEST(Run, NoQemuStartsOnceCloseHasBegun) {
  VirtualMachine vm("web", "/srv/vms/web.yml", runnable(), Host());
  ASSERT_TRUE(vm.Close());
  auto r = vm.Run(kSignals).outcome;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vm: shutting down");
  EXPECT_FALSE(vm.Started());
  EXPECT_FALSE(vm.Ended());
}

TEST(Run, RefusalsBeforeAnythingStarts) {
  Definition badRAM = runnable();
  badRAM.ram = "2g";
  EXPECT_EQ(VirtualMachine("web", "/srv/vms/web.yml", badRAM, Host()).Run(kSignals).outcome.error().Text(),
            "vm: invalid RAM size: 2g");

  VirtualMachine vm("web", "/srv/vms/web.yml", runnable(), pretendHost());
  auto r = vm.Run(kSignals).outcome;  // the start itself fails: nothing on PATH has this name
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exec: \"qemu-system-vmkiln-test-none\": executable file not found in $PATH");
  EXPECT_FALSE(vm.Started());
  EXPECT_FALSE(vm.Ended());
}

TEST(Run, RunsOnlyOnce) {
  // A stand-in QEMU that answers on QMP and then exits with status 0 by itself.
  auto dir = base::TempDir::Make("vkrun");
  ASSERT_TRUE(dir) << dir.error().Text();
  fs::create_symlink(std::string(VMKILN_FIXTURES_BIN) + "/fake_qemu", dir->Path() + "/qemu-system-vmkiln-test");
  const std::string path = dir->Path() + ":" + getenv("PATH");
  ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
  ASSERT_EQ(setenv("FAKE_QEMU_MODE", "exit=0", 1), 0);

  VirtualMachine vm("web", "/srv/vms/web.yml", runnable("vmkiln-test"), pretendHost(dir->Path() + "/qmp.sock"));
  auto first = vm.Run(kSignals);
  ASSERT_TRUE(first.outcome) << first.outcome.error().Text();
  EXPECT_EQ(first.kind, StopReason::Kind::qemuEnded);
  EXPECT_EQ(first.ExitStatus(), 0);
  EXPECT_TRUE(vm.Started());
  EXPECT_TRUE(vm.Ended());
  auto second = vm.Run(kSignals).outcome;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "vm: runs only once");
}

TEST(Run, CloseOfARecordThatNeverRanOnlyReleases) {
  auto tmp = base::TempDir::Make("vmkiln");
  ASSERT_TRUE(tmp) << tmp.error().Text();
  const std::string dir = tmp->Path();
  std::vector<std::unique_ptr<host::Resource>> resources;
  resources.push_back(std::make_unique<host::TempDirectory>(std::move(*tmp)));
  VirtualMachine vm("web", "/srv/vms/web.yml", Definition{}, Host("web", {}, std::move(resources), "", 0s));
  ASSERT_TRUE(vm.Close());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(vm.HostSide().Tmpdir(), "");
  ASSERT_TRUE(vm.Close());  // a second release has nothing left to do
}

}  // namespace
}  // namespace vmkiln::vm
