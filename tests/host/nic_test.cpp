#include "vm/nic.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netdev/netdev.h"
#include "support/netns.h"
#include "tap_helpers.h"

namespace vmkiln::vm {
namespace {

using namespace std::chrono_literals;
using test::link_exists;
using test::master_of;

NIC tapNic(const std::string& bridge) {
  NIC n;
  n.Tap = TapRecord{bridge, "52:54:00:12:34:56", ""};
  return n;
}

// The tap devices of this namespace (tests here make no other qtap devices while they run).
std::vector<std::string> qtapDevices() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net"))
    if (e.path().filename().string().starts_with("qtap")) names.push_back(e.path().filename());
  return names;
}

TEST(NicHost, CreateAndDestroy) {
  std::string br = test::unique_bridge();
  test::make_bridge(br);
  NIC nic = tapNic(br);
  ASSERT_TRUE(nic.create("nobody"));
  ASSERT_TRUE(nic.device);
  std::string name = nic.device->name;
  EXPECT_EQ(master_of(name), br);
  EXPECT_EQ(test::sysfs_number(name, "flags") & 0x101, 0x101);

  // A second create keeps the device it has.
  std::string links = test::all_links();
  ASSERT_TRUE(nic.create("nobody"));
  EXPECT_EQ(nic.device->name, name);
  EXPECT_EQ(test::all_links(), links);

  ASSERT_TRUE(nic.destroy(10s));
  EXPECT_FALSE(nic.device);
  EXPECT_FALSE(link_exists(name));
  // Nothing left to do the second time.
  EXPECT_TRUE(nic.destroy(10s));
  test::ip({"link", "del", br});
}

TEST(NicHost, EntriesWithoutTapOrBridgeGetNoDevice) {
  NIC noTap, noBridge = tapNic("");
  std::string links = test::all_links();
  for (NIC* nic : {&noTap, &noBridge}) {
    EXPECT_TRUE(nic->create("nobody"));
    EXPECT_FALSE(nic->device);
    EXPECT_TRUE(nic->destroy(0s));
  }
  // Even an empty owner is not looked at when there is nothing to create.
  EXPECT_TRUE(noTap.create(""));
  EXPECT_EQ(test::all_links(), links);
}

TEST(NicHost, CreateErrorsPassThrough) {
  std::string br = test::unique_bridge();
  test::make_bridge(br);
  NIC nic = tapNic(br);
  auto st = nic.create("nosuchuser");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "user: unknown user nosuchuser");
  EXPECT_FALSE(nic.device);
  test::ip({"link", "del", br});
}

TEST(NicHost, MissingBridgeLeavesNoDevice) {
  // A device that cannot join its bridge is deleted at once: a definition with a misspelt bridge
  // must not leave one tap device behind per attempt.
  NIC nic = tapNic("nosuchbr");
  auto st = nic.create("nobody");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "interface nosuchbr: no such device");
  EXPECT_FALSE(nic.device);
  EXPECT_THAT(qtapDevices(), testing::IsEmpty());
  EXPECT_TRUE(nic.destroy(0s));
}

TEST(NicHost, DestroyOfAHeldDeviceKeepsIt) {
  std::string br = test::unique_bridge();
  test::make_bridge(br);
  NIC nic = tapNic(br);
  ASSERT_TRUE(nic.create("nobody"));
  netdev::Interface dev = *nic.device;
  {
    test::TapHolder qemu(dev.name);
    auto st = nic.destroy(0s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().HasErrno(EBUSY));
    EXPECT_TRUE(nic.device);
    EXPECT_TRUE(link_exists(dev.name));
    EXPECT_EQ(master_of(dev.name), "");  // out of the bridge already
  }
  ASSERT_TRUE(netdev::DestroyQtap(dev, 10s));
  test::ip({"link", "del", br});
}

}  // namespace
}  // namespace vmkiln::vm
