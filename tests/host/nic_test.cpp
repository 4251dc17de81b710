#include "host/tap_device.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netdev/netdev.h"
#include "support/netns.h"
#include "tap_helpers.h"

namespace vmkiln::host {
namespace {

using namespace definition;

using namespace std::chrono_literals;
using test::LinkExists;
using test::MasterOf;

NIC tapNic(const std::string& bridge) {
  NIC n;
  n.tap = Tap{bridge, "52:54:00:12:34:56", ""};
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
  std::string br = test::UniqueBridge();
  test::MakeBridge(br);
  NIC nic = tapNic(br);
  TapDevice tap;
  ASSERT_TRUE(tap.Create(nic, "nobody"));
  ASSERT_TRUE(tap.Device());
  std::string name = tap.Device()->name;
  EXPECT_EQ(MasterOf(name), br);
  EXPECT_EQ(test::SysfsNumber(name, "flags") & 0x101, 0x101);

  // A second create keeps the device it has.
  std::string links = test::AllLinks();
  ASSERT_TRUE(tap.Create(nic, "nobody"));
  EXPECT_EQ(tap.Device()->name, name);
  EXPECT_EQ(test::AllLinks(), links);

  ASSERT_TRUE(tap.Release(10s));
  EXPECT_FALSE(tap.Device());
  EXPECT_FALSE(LinkExists(name));
  // Nothing left to do the second time.
  EXPECT_TRUE(tap.Release(10s));
  test::Ip({"link", "del", br});
}

TEST(NicHost, EntriesWithoutTapOrBridgeGetNoDevice) {
  NIC noTap, noBridge = tapNic("");
  std::string links = test::AllLinks();
  for (NIC* nic : {&noTap, &noBridge}) {
    TapDevice tap;
    EXPECT_TRUE(tap.Create(*nic, "nobody"));
    EXPECT_FALSE(tap.Device());
    EXPECT_TRUE(tap.Release(0s));
  }
  // Even an empty owner is not looked at when there is nothing to create.
  EXPECT_TRUE(TapDevice().Create(noTap, ""));
  EXPECT_EQ(test::AllLinks(), links);
}

TEST(NicHost, CreateErrorsPassThrough) {
  std::string br = test::UniqueBridge();
  test::MakeBridge(br);
  NIC nic = tapNic(br);
  TapDevice tap;
  auto st = tap.Create(nic, "nosuchuser");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "user: unknown user nosuchuser");
  EXPECT_FALSE(tap.Device());
  test::Ip({"link", "del", br});
}

TEST(NicHost, MissingBridgeLeavesNoDevice) {
  // A device that cannot join its bridge is deleted at once: a definition with a misspelt bridge
  // must not leave one tap device behind per attempt.
  NIC nic = tapNic("nosuchbr");
  TapDevice tap;
  auto st = tap.Create(nic, "nobody");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "interface nosuchbr: no such device");
  EXPECT_FALSE(tap.Device());
  EXPECT_THAT(qtapDevices(), testing::IsEmpty());
  EXPECT_TRUE(tap.Release(0s));
}

TEST(NicHost, DestroyOfAHeldDeviceKeepsIt) {
  std::string br = test::UniqueBridge();
  test::MakeBridge(br);
  NIC nic = tapNic(br);
  TapDevice tap;
  ASSERT_TRUE(tap.Create(nic, "nobody"));
  netdev::Interface dev = *tap.Device();
  {
    test::TapHolder qemu(dev.name);
    auto st = tap.Release(0s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().HasErrno(EBUSY));
    EXPECT_TRUE(tap.Device());
    EXPECT_TRUE(LinkExists(dev.name));
    EXPECT_EQ(MasterOf(dev.name), "");  // out of the bridge already
  }
  ASSERT_TRUE(netdev::DestroyQtap(dev, 10s));
  test::Ip({"link", "del", br});
}


TEST(NicHost, RecordedAsSoonAsTheDeviceExistsAndReclaimedFromARecord) {
  std::string br = test::UniqueBridge();
  test::MakeBridge(br);
  NIC nic = tapNic(br);
  TapDevice tap;
  std::string portOf = "(not recorded)";
  ASSERT_TRUE(tap.Create(nic, "nobody", [&] {
    // The record names the device before it joins its bridge: nothing can leave it unrecorded.
    portOf = MasterOf(tap.Device()->name);
    return base::Status{};
  }));
  EXPECT_EQ(portOf, "");
  const std::string name = tap.Device()->name;
  EXPECT_EQ(MasterOf(name), br);
  EXPECT_EQ(tap.Entry(), (nlohmann::json{{"name", name}, {"bridge", br}}));

  // A launcher killed now leaves the device; its successor reclaims it from the record's entry.
  const nlohmann::json entry = tap.Entry();
  tap.Forget();
  EXPECT_TRUE(LinkExists(name));
  Reclaimed r = TapDevice::Reclaim(entry);
  EXPECT_EQ(r.what, "tap device " + name);
  EXPECT_TRUE(r.removed) << r.removed.error().Text();
  EXPECT_FALSE(LinkExists(name));
  EXPECT_EQ(TapDevice::Reclaim(entry).what, "") << "gone already: nothing to say";
  EXPECT_EQ(TapDevice::Reclaim(nlohmann::json{{"bridge", br}}).what, "");
  EXPECT_EQ(TapDevice::Reclaim(nlohmann::json("qtap1")).what, "");

  // A recorder that fails stops the making, and the device goes with its owner.
  {
    TapDevice failing;
    auto st = failing.Create(nic, "nobody", [] { return base::Status(base::Fail("record: disk full")); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "record: disk full");
  }
  EXPECT_THAT(qtapDevices(), testing::IsEmpty());
  test::Ip({"link", "del", br});
}

}  // namespace
}  // namespace vmkiln::host
