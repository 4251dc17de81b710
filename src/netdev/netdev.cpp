/*
 * Creates, bridges and deletes persistent tap devices through ioctls on the kernel's tun device
 * and on a plain socket. The public functions at the end are thin wrappers over the steps in
 * `internal`, where every request passes through one ioctl helper whose errors carry their errno.
 * Creation and deletion both depend on that, since they treat EBUSY as a reason to try again. No
 * state is kept between calls: a device lives on in the kernel after creation, and the caller
 * holds its name and index for the later calls.
 */
#include "netdev/netdev.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/deadline.h"
#include "base/fd.h"
#include "base/temp_dir.h"
#include "base/users.h"
#include "netdev/netdev_internal.h"

namespace vmkiln::netdev {

using base::Error;
using base::Fd;
using base::Result;
using base::Status;

// With a 32-bit ABI the structure is smaller, so such a build stops here.
static_assert(sizeof(ifreq) == 40, "the kernel reads and writes a 40-byte interface request");

namespace {

constexpr const char* kTunDevice = "/dev/net/tun";
constexpr short kTapFlags = IFF_TAP | IFF_NO_PI;  // 0x1002
constexpr auto kBusyPause = std::chrono::milliseconds(50);

// The request TUNSETIFF reads: device name (at most 15 bytes, NUL-terminated) and a flags word.
ifreq tapRequest(const std::string& name, short flags) {
  // Zeroing first supplies the terminating NUL, as at most 15 of the 16 name bytes are copied; a
  // longer name is cut without an error.
  ifreq r;
  std::memset(&r, 0, sizeof r);
  name.copy(r.ifr_name, IFNAMSIZ - 1);
  r.ifr_flags = flags;
  return r;
}

// The request SIOCBRADDIF and SIOCBRDELIF read: bridge name and the index of the device to add or
// remove.
ifreq bridgeRequest(const std::string& bridge, int ifindex) {
  ifreq r;
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.ifr_name, bridge.c_str(), IFNAMSIZ - 1);
  r.ifr_ifindex = ifindex;
  return r;
}

uintptr_t ptr(ifreq& r) { return reinterpret_cast<uintptr_t>(&r); }

Result<Fd> openTun() {
  Fd fd(::open(kTunDevice, O_RDWR | O_CLOEXEC));
  if (!fd) return base::Fail(base::SysError("open", kTunDevice));
  return fd;
}

// The socket carries no traffic; it is only a handle for the interface and bridge ioctls.
Result<Fd> openSocket() {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::SysError("socket", ""));
  return fd;
}

// The host's interface of that name.
Result<Interface> interfaceByName(const std::string& name) {
  unsigned idx = if_nametoindex(name.c_str());
  // Index 0 is never a valid interface, so it signals failure, with the reason in errno.
  if (idx == 0) return base::Fail(base::SysError("interface", name));
  return Interface{static_cast<int>(idx), name};
}

}  // namespace

namespace internal {

Result<uint64_t> drawRandom() {
  const uint64_t n = TRY(base::DrawRandom());
  // The range is a power of two, so keeping the low 44 bits keeps the draw uniform.
  return n & (kQtapRange - 1);
}

// A draw below 2^44 has at most 11 hex digits, so with the 4 letters of the prefix the name fills
// at most the 15 bytes an interface name may have. A wider range would get names cut in
// tapRequest.
std::string qtapName(uint64_t n) { return fmt::format("qtap{:x}", n); }

Result<std::string> guessNextQtap(const Draw& draw) {
  return qtapName(TRY(draw()));
}

Status ioctl(std::string_view id, int fd, unsigned long request, uintptr_t arg) {
  if (::ioctl(fd, request, arg) < 0) {
    // errno is saved before the message is built, because formatting may change it and callers
    // compare the stored value with EBUSY.
    int err = errno;
    return base::Fail(Error::WithErrno(fmt::format("netdev: failed ioctl {}: {}", id, base::ErrnoText(err)), err));
  }
  return {};
}

Result<Interface> createQtap(const std::string& owner, const std::string& group, const Draw& draw) {
  if (owner.empty()) return base::Fail("netdev: virtual machine owner not defined");
  // Both lookups come before the tun device is opened, so an unknown user or group fails with
  // nothing made.
  const auto uid = TRY(base::LookupUser(owner));
  const auto gid = TRY(base::LookupGroup(group));

  const auto tun = TRY(openTun());

  ifreq req = tapRequest("", kTapFlags);
  for (;;) {
    // After EBUSY the descriptor is still attached to nothing, so the same one serves the next
    // name.
    req = tapRequest(TRY(guessNextQtap(draw)), kTapFlags);
    auto st = ioctl("TUNSETIFF", tun.Get(), TUNSETIFF, ptr(req));
    if (st) break;
    // EBUSY: a tap device of that name exists and another process holds it.
    if (!st.error().HasErrno(EBUSY)) return base::Fail(st.error());
  }

  TRY(ioctl("TUNSETOWNER", tun.Get(), TUNSETOWNER, uid));
  TRY(ioctl("TUNSETGROUP", tun.Get(), TUNSETGROUP, gid));
  // Persistence comes last: until it is set, an early return closes the descriptor and the device
  // disappears with it. Afterwards the device outlives this function.
  TRY(ioctl("TUNSETPERSIST", tun.Get(), TUNSETPERSIST, 1));

  auto dev = interfaceByName(req.ifr_name);
  if (!dev) {
    (void)ioctl("TUNSETPERSIST", tun.Get(), TUNSETPERSIST, 0);
    return base::Fail(dev.error());
  }
  return dev;
}

Status devUpDown(int sock, const Interface& device, bool up) {
  ifreq req = tapRequest(device.name, 0);
  // SIOCSIFFLAGS replaces the whole flags word, so the current flags are read first and only the
  // wanted bits changed.
  TRY(ioctl("SIOCGIFFLAGS", sock, SIOCGIFFLAGS, ptr(req)));
  if (up)
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_PROMISC);
  else
    req.ifr_flags = static_cast<short>(req.ifr_flags & ~IFF_UP);
  return ioctl("SIOCSIFFLAGS", sock, SIOCSIFFLAGS, ptr(req));
}

Status devToBridge(const std::string& bridge, const Interface& device, bool add) {
  const auto sock = TRY(openSocket());
  const auto br = TRY(interfaceByName(bridge));
  // A missing bridge has already returned an error by now, leaving the device's state untouched.
  // Removal takes the device down before it leaves the bridge; adding brings it up only once it is
  // a port.
  if (!add) TRY(devUpDown(sock.Get(), device, false));
  ifreq req = bridgeRequest(br.name, device.index);
  TRY(ioctl(add ? "SIOCBRADDIF" : "SIOCBRDELIF", sock.Get(), add ? SIOCBRADDIF : SIOCBRDELIF, ptr(req)));
  if (add) return devUpDown(sock.Get(), device, true);
  return {};
}

// Tries at least once, even with a zero timeout, and returns success or any error other than EBUSY
// immediately.
Status retryBusy(std::chrono::nanoseconds timeout, const std::function<Status()>& attempt) {
  const auto deadline = base::DeadlineAfter(timeout);
  for (;;) {
    auto st = attempt();
    if (st || !st.error().HasErrno(EBUSY)) return st;
    auto left = deadline - base::Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return st;
    if (left <= kBusyPause) {
      std::this_thread::sleep_for(left);
      return st;
    }
    std::this_thread::sleep_for(kBusyPause);
  }
}

}  // namespace internal

Result<Interface> CreateQtap(const std::string& owner, const std::string& group) {
  return internal::createQtap(owner, group, internal::drawRandom);
}

Status AddDevToBridge(const std::string& bridge, const Interface& device) {
  return internal::devToBridge(bridge, device, true);
}

Status RemoveDevFromBridge(const std::string& bridge, const Interface& device) {
  return internal::devToBridge(bridge, device, false);
}

Status DestroyQtap(const Interface& device, std::chrono::nanoseconds timeout) {
  const auto tun = TRY(openTun());
  auto attached = internal::retryBusy(timeout, [&] {
    ifreq req = tapRequest(device.name, kTapFlags);
    // Persistence can only be changed through an attached descriptor, and attaching fails with
    // EBUSY while another process holds the device. If no device has this name, the call creates
    // one, which then goes the same way.
    return internal::ioctl("TUNSETIFF", tun.Get(), TUNSETIFF, ptr(req));
  });
  if (!attached) return attached;
  // Closing the descriptor after this deletes the device.
  return internal::ioctl("TUNSETPERSIST", tun.Get(), TUNSETPERSIST, 0);
}

}  // namespace vmkiln::netdev
