#include "host/tap_device.h"

#include <chrono>
#include <filesystem>
#include <optional>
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


const ResourceContext kContext{.name = "web", .tempRoot = "/tmp"};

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
  // (The owner here, which a killed launcher would never run again, then finds nothing to give
  // back when it goes.)
  const nlohmann::json entry = tap.Entry();
  Reclaimed r = TapDevice::Reclaim(entry, kContext);
  EXPECT_EQ(r.what, "tap device " + name);
  EXPECT_TRUE(r.removed) << r.removed.error().Text();
  EXPECT_EQ(r.left, nullptr);
  EXPECT_FALSE(LinkExists(name));
  EXPECT_EQ(TapDevice::Reclaim(entry, kContext).what, "") << "gone already: nothing to say";
  EXPECT_EQ(TapDevice::Reclaim(nlohmann::json{{"bridge", br}}, kContext).what, "");
  EXPECT_EQ(TapDevice::Reclaim(nlohmann::json("qtap1"), kContext).what, "");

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

TEST(NicHost, ReclaimActsOnlyOnTapDevicesVmkilnCouldHaveMade) {
  // A record names a device and its bridge; only a tap device named qtapHEX that is a port of that
  // bridge, or of none, is one a launcher could have made. Anything else stays as it is: up, and
  // in its bridge.
  const std::string br = test::UniqueBridge(), other = test::UniqueBridge();
  test::MakeBridge(br);
  test::MakeBridge(other);
  const std::string untouched = "; left untouched";
  struct Case {
    std::string what;
    std::string device;  // made by `make`
    std::vector<std::vector<std::string>> make;  // ip commands
    std::string outcome;  // "removed", "kept" or the reason it stays
  };
  const std::vector<Case> cases = {
      {"its own, in the recorded bridge", "qtapbeef01",
       {{"tuntap", "add", "dev", "qtapbeef01", "mode", "tap"}, {"link", "set", "qtapbeef01", "master", br, "up"}}, "removed"},
      {"its own, in no bridge", "qtapbeef02", {{"tuntap", "add", "dev", "qtapbeef02", "mode", "tap"}}, "removed"},
      {"its own, held by a process", "qtapbeef03",
       {{"tuntap", "add", "dev", "qtapbeef03", "mode", "tap"}, {"link", "set", "qtapbeef03", "master", br, "up"}}, "kept"},
      {"a tap device in another bridge", "qtapbeef04",
       {{"tuntap", "add", "dev", "qtapbeef04", "mode", "tap"}, {"link", "set", "qtapbeef04", "master", other, "up"}},
       "a port of bridge " + other + ", not of " + br + untouched},
      {"a veth in the recorded bridge", "vkveth0",
       {{"link", "add", "vkveth0", "type", "veth", "peer", "name", "vkveth1"}, {"link", "set", "vkveth0", "master", br, "up"}},
       "not a name vmkiln gives a tap device (qtapHEX)" + untouched},
      {"a veth named like a tap device, in the recorded bridge", "qtapbeef05",
       {{"link", "add", "qtapbeef05", "type", "veth", "peer", "name", "vkveth2"},
        {"link", "set", "qtapbeef05", "master", br, "up"}},
       "not a tap device" + untouched},
      {"a name with more than hexadecimal digits", "qtapbeefxy",
       {{"tuntap", "add", "dev", "qtapbeefxy", "mode", "tap"}, {"link", "set", "qtapbeefxy", "master", br, "up"}},
       "not a name vmkiln gives a tap device (qtapHEX)" + untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& cmd : c.make) test::Ip(cmd);
    std::optional<test::TapHolder> holder;
    if (c.outcome == "kept") holder.emplace(c.device);
    const std::string masterBefore = MasterOf(c.device);
    Reclaimed r = TapDevice::Reclaim(nlohmann::json{{"name", c.device}, {"bridge", br}}, kContext);
    EXPECT_EQ(r.what, "tap device " + c.device);
    if (c.outcome == "removed") {
      EXPECT_TRUE(r.removed) << r.removed.error().Text();
      EXPECT_FALSE(LinkExists(c.device));
      EXPECT_EQ(r.left, nullptr);
    } else if (c.outcome == "kept") {
      // Out of its bridge, and held by the owner returned: its successor's to delete.
      ASSERT_FALSE(r.removed);
      EXPECT_TRUE(r.removed.error().HasErrno(EBUSY)) << r.removed.error().Text();
      ASSERT_NE(r.left, nullptr);
      EXPECT_EQ(r.left->Entry(), (nlohmann::json{{"name", c.device}, {"bridge", br}}));
      EXPECT_TRUE(LinkExists(c.device));
      EXPECT_EQ(MasterOf(c.device), "");
      EXPECT_FALSE(r.left->Release(0s)) << "still held";
      holder.reset();
      EXPECT_TRUE(r.left->Release(10s));
      EXPECT_FALSE(r.left->Held());
      EXPECT_FALSE(LinkExists(c.device));
    } else {
      ASSERT_FALSE(r.removed);
      EXPECT_EQ(r.removed.error().Text(), c.outcome);
      EXPECT_EQ(r.left, nullptr);
      EXPECT_TRUE(LinkExists(c.device));
      EXPECT_EQ(MasterOf(c.device), masterBefore);
      EXPECT_EQ(test::SysfsNumber(c.device, "flags") & 0x1, 0x1) << "still up";
      test::Ip({"link", "del", c.device});
    }
  }
  test::Ip({"link", "del", br});
  test::Ip({"link", "del", other});
}

}  // namespace
}  // namespace vmkiln::host
