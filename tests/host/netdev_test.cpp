#include "netdev/netdev.h"

#include <grp.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "netdev/netdev_internal.h"
#include "support/netns.h"
#include "tap_helpers.h"

namespace vmkiln::netdev {
namespace {

using namespace std::chrono_literals;
using test::LinkExists;
using test::MasterOf;
using test::Sysfs;
using test::SysfsNumber;

constexpr long kUp = 0x1, kPromisc = 0x100;

gid_t kvmGid() {
  group* g = getgrnam("kvm");
  if (!g) std::abort();
  return g->gr_gid;
}

// Draws that hand out the given numbers in order and count how many were taken.
struct ScriptedDraw {
  std::deque<uint64_t> numbers;
  int taken = 0;
  internal::Draw fn() {
    return [this]() -> base::Result<uint64_t> {
      ++taken;
      if (numbers.empty()) return base::Fail("scripted draw: no numbers left");
      uint64_t n = numbers.front();
      numbers.pop_front();
      return n;
    };
  }
};

// Removes a device a test made, whatever state the test left it in.
void cleanup(const Interface& dev) {
  if (LinkExists(dev.name)) {
    ASSERT_TRUE(DestroyQtap(dev, 10s)) << dev.name;
  }
  ASSERT_FALSE(LinkExists(dev.name));
}

TEST(Netdev, DeviceLifecycleInKernelState) {
  std::string br = test::UniqueBridge();
  test::MakeBridge(br);
  auto dev = CreateQtap("nobody", "kvm");
  ASSERT_TRUE(dev) << dev.error().Text();

  EXPECT_THAT(dev->name, testing::MatchesRegex("qtap[0-9a-f]{1,11}"));
  EXPECT_EQ(dev->index, static_cast<int>(if_nametoindex(dev->name.c_str())));
  // A tap without packet information, persistent (it outlived CreateQtap's descriptor), owned by
  // the run-as user and the group kvm, in no bridge and down.
  long tun = SysfsNumber(dev->name, "tun_flags");
  EXPECT_EQ(tun & 0x1003, 0x1002) << std::hex << tun;
  std::string details;
  test::Run({"ip", "-details", "link", "show", dev->name}, &details);
  EXPECT_THAT(details, testing::HasSubstr("persist on"));
  EXPECT_EQ(SysfsNumber(dev->name, "owner"), 65534);
  EXPECT_EQ(SysfsNumber(dev->name, "group"), static_cast<long>(kvmGid()));
  EXPECT_EQ(MasterOf(dev->name), "");
  EXPECT_EQ(SysfsNumber(dev->name, "flags") & (kUp | kPromisc), 0);

  ASSERT_TRUE(AddDevToBridge(br, *dev));
  EXPECT_EQ(MasterOf(dev->name), br);
  EXPECT_EQ(SysfsNumber(dev->name, "flags") & (kUp | kPromisc), kUp | kPromisc);

  ASSERT_TRUE(RemoveDevFromBridge(br, *dev));
  EXPECT_EQ(MasterOf(dev->name), "");
  EXPECT_EQ(SysfsNumber(dev->name, "flags") & (kUp | kPromisc), kPromisc);

  ASSERT_TRUE(DestroyQtap(*dev, 10s));
  EXPECT_FALSE(LinkExists(dev->name));
  test::Ip({"link", "del", br});
}

TEST(Netdev, DestroyWorksOnABridgePort) {
  // The rollback of a failed preparation deletes devices still in their bridge.
  std::string br = test::UniqueBridge();
  test::MakeBridge(br);
  auto dev = CreateQtap("nobody", "kvm");
  ASSERT_TRUE(dev) << dev.error().Text();
  ASSERT_TRUE(AddDevToBridge(br, *dev));
  ASSERT_TRUE(DestroyQtap(*dev, 0s));
  EXPECT_FALSE(LinkExists(dev->name));
  test::Ip({"link", "del", br});
}

TEST(Netdev, NamesComeFromTheDraw) {
  struct Case {
    uint64_t n;
    const char* name;
  } cases[] = {{0, "qtap0"}, {0x3fa2c, "qtap3fa2c"}, {internal::kQtapRange - 1, "qtapfffffffffff"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDraw draw{{c.n}};
    auto dev = internal::createQtap("nobody", "kvm", draw.fn());
    ASSERT_TRUE(dev) << dev.error().Text();
    EXPECT_EQ(dev->name, c.name);
    EXPECT_TRUE(LinkExists(c.name));
    cleanup(*dev);
  }
}

TEST(Netdev, CreateSkipsNamesHeldByOthers) {
  // qtap1 to qtap3 are held by other descriptors: TUNSETIFF answers EBUSY three times, and the
  // device is made under the fourth name.
  base::Fd held[] = {test::AttachTap("qtap1"), test::AttachTap("qtap2"), test::AttachTap("qtap3")};
  ScriptedDraw draw{{1, 2, 3, 4, 5}};
  auto dev = internal::createQtap("nobody", "kvm", draw.fn());
  ASSERT_TRUE(dev) << dev.error().Text();
  EXPECT_EQ(dev->name, "qtap4");
  EXPECT_EQ(draw.taken, 4);
  EXPECT_EQ(SysfsNumber("qtap4", "owner"), 65534);
  // The busy devices were left as they were: not persistent, gone with their holders.
  for (const char* busy : {"qtap1", "qtap2", "qtap3"}) EXPECT_EQ(Sysfs(busy, "owner"), "-1") << busy;
  for (auto& fd : held) fd.Reset();
  EXPECT_FALSE(LinkExists("qtap1"));
  EXPECT_FALSE(LinkExists("qtap2"));
  EXPECT_FALSE(LinkExists("qtap3"));
  cleanup(*dev);
}

TEST(Netdev, CreateStopsAtOtherFailures) {
  std::string before = test::AllLinks();
  {
    // A bridge under a candidate's name: TUNSETIFF answers EINVAL, and no further name is tried.
    test::Ip({"link", "add", "name", "qtap5", "type", "bridge"});
    before = test::AllLinks();
    ScriptedDraw draw{{5, 6}};
    auto dev = internal::createQtap("nobody", "kvm", draw.fn());
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().Text(), "netdev: failed ioctl TUNSETIFF: invalid argument");
    EXPECT_TRUE(dev.error().HasErrno(EINVAL));
    EXPECT_EQ(draw.taken, 1);
    EXPECT_EQ(test::AllLinks(), before);
    test::Ip({"link", "del", "qtap5"});
  }
  {
    // The random source failing is passed on.
    ScriptedDraw draw{{}};
    auto dev = internal::createQtap("nobody", "kvm", draw.fn());
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().Text(), "scripted draw: no numbers left");
  }
}

TEST(Netdev, CreateOwnerErrors) {
  ASSERT_EQ(getpwnam("1000"), nullptr) << "this host has a user named 1000";
  struct Case {
    const char* owner;
    const char* error;
  } cases[] = {
      {"", "netdev: virtual machine owner not defined"},
      {"nosuchuser", "user: unknown user nosuchuser"},
      {"1000", "user: unknown user 1000"},  // a numeric id is looked up as a name
  };
  std::string before = test::AllLinks();
  for (const auto& c : cases) {
    auto dev = CreateQtap(c.owner, "kvm");
    ASSERT_FALSE(dev) << c.owner;
    EXPECT_EQ(dev.error().Text(), c.error);
  }
  EXPECT_EQ(test::AllLinks(), before);
}

TEST(Netdev, CreateWithoutKvmGroup) {
  // A child process with its own mount namespace sees a group database without kvm.
  int pfd[2];
  ASSERT_EQ(pipe(pfd), 0);
  base::Fd reader(pfd[0]), writer(pfd[1]);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    reader.Reset();
    std::string out;
    char tmpl[] = "/tmp/vkgrXXXXXX";
    int fd = mkstemp(tmpl);
    std::string groups = "root:x:0:\nnogroup:x:65534:\n";
    if (fd < 0 || write(fd, groups.data(), groups.size()) != static_cast<ssize_t>(groups.size()) ||
        unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(tmpl, "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      out = std::string("set-up failed: ") + std::strerror(errno);
    } else {
      auto dev = CreateQtap("nobody", "kvm");
      out = dev ? "created " + dev->name : dev.error().Text();
    }
    unlink(tmpl);
    (void)!write(writer.Get(), out.data(), out.size());
    _exit(0);
  }
  writer.Reset();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(reader.Get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int st;
  waitpid(pid, &st, 0);
  EXPECT_EQ(out, "group: unknown group kvm");
}

TEST(Netdev, BridgeFailuresLeaveTheDevice) {
  auto dev = CreateQtap("nobody", "kvm");
  ASSERT_TRUE(dev) << dev.error().Text();
  long flags = SysfsNumber(dev->name, "flags");

  // A missing bridge: nothing about the device changes.
  auto st = AddDevToBridge("nosuchbr", *dev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "interface nosuchbr: no such device");
  EXPECT_EQ(SysfsNumber(dev->name, "flags"), flags);
  EXPECT_EQ(MasterOf(dev->name), "");

  // The bridge disappears while the device is its port: removal fails, the device stays.
  std::string br = test::UniqueBridge();
  test::MakeBridge(br);
  ASSERT_TRUE(AddDevToBridge(br, *dev));
  test::Ip({"link", "del", br});
  st = RemoveDevFromBridge(br, *dev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "interface " + br + ": no such device");
  EXPECT_TRUE(LinkExists(dev->name));
  cleanup(*dev);
}

TEST(Netdev, DestroyWaitsWhileAnotherProcessHoldsTheDevice) {
  auto dev = CreateQtap("nobody", "kvm");
  ASSERT_TRUE(dev) << dev.error().Text();
  test::TapHolder holder(dev->name);
  std::atomic<bool> released = false;
  std::thread letgo([&] {
    std::this_thread::sleep_for(300ms);
    released = true;
    holder.Release();
  });
  auto st = DestroyQtap(*dev, 60s);
  bool wasReleased = released;
  letgo.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(wasReleased) << "DestroyQtap succeeded while the device was held";
  EXPECT_FALSE(LinkExists(dev->name));
}

TEST(Netdev, DestroyGivesUpAtTheDeadline) {
  auto dev = CreateQtap("nobody", "kvm");
  ASSERT_TRUE(dev) << dev.error().Text();
  {
    test::TapHolder holder(dev->name);
    for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1s), std::chrono::nanoseconds(300ms)}) {
      SCOPED_TRACE(timeout.count());
      auto start = std::chrono::steady_clock::now();
      auto st = DestroyQtap(*dev, timeout);
      auto waited = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "netdev: failed ioctl TUNSETIFF: device or resource busy");
      EXPECT_TRUE(st.error().HasErrno(EBUSY));
      EXPECT_TRUE(LinkExists(dev->name));
      if (timeout > 0s) {
        EXPECT_GE(waited, timeout);
      }
    }
  }
  // Still persistent once the holder has gone.
  EXPECT_TRUE(LinkExists(dev->name));
  cleanup(*dev);
}

}  // namespace
}  // namespace vmkiln::netdev
