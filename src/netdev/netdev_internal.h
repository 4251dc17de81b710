#pragma once
// The steps behind the public netdev operations, visible to the tests.

#include <linux/sockios.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netdev/interface.h"

namespace vmkiln::netdev {

// Bridge port requests. The system headers define them as macros, so they are checked here rather
// than defined a second time under the same names.
static_assert(SIOCBRADDIF == 0x89A2 && SIOCBRDELIF == 0x89A3);

namespace internal {

// Tap numbers are drawn from [0, kQtapRange): 1 to 11 hexadecimal digits, so that "qtap" plus the
// number fits the kernel's 15-byte interface names.
inline constexpr uint64_t kQtapRange = uint64_t{1} << 44;  // 16^11

// A source of tap numbers in [0, kQtapRange).
using Draw = std::function<base::Result<uint64_t>()>;

// A number drawn uniformly from [0, kQtapRange) from the kernel's cryptographic random source.
base::Result<uint64_t> drawRandom();

// "qtap%x" of `n`.
std::string qtapName(uint64_t n);

// A candidate device name from `draw`.
base::Result<std::string> guessNextQtap(const Draw& draw = drawRandom);

// CreateQtap with the candidate numbers taken from `draw`.
base::Result<Interface> createQtap(const std::string& owner, const std::string& group, const Draw& draw);

// One ioctl(2); a failure reads "netdev: failed ioctl ID: description" and keeps errno.
base::Status ioctl(std::string_view id, int fd, unsigned long request, uintptr_t arg);

base::Status devToBridge(const std::string& bridge, const Interface& device, bool add);
base::Status devUpDown(int sock, const Interface& device, bool up);

// Calls `attempt` until it does not fail with EBUSY. After each EBUSY it waits 50 ms, or until
// `timeout` (counted from the first attempt) has passed, whichever comes first; once the time is up
// it returns the last EBUSY error. A zero or negative timeout makes exactly one attempt.
base::Status retryBusy(std::chrono::nanoseconds timeout, const std::function<base::Status()>& attempt);

}  // namespace internal
}  // namespace vmkiln::netdev
