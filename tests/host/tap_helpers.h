#pragma once
// Kernel state of network interfaces as the tests check it, and a second process that holds a tap
// device open the way QEMU does.

#include <sys/types.h>

#include <string>

#include "base/fd.h"

namespace vmkiln::test {

// A bridge name not used before in this process.
std::string UniqueBridge();

// The contents of /sys/class/net/DEV/ATTR without the trailing newline; "" when unreadable.
std::string Sysfs(const std::string& dev, const std::string& attr);

// /sys/class/net/DEV/ATTR read as a number (decimal or 0x-hexadecimal); -1 when unreadable.
long SysfsNumber(const std::string& dev, const std::string& attr);

// The bridge DEV is a port of; "" when none.
std::string MasterOf(const std::string& dev);

// The names in /sys/class/net, sorted.
std::string AllLinks();

// Attaches a descriptor of /dev/net/tun in this process to the tap device NAME (creating a
// non-persistent one when none exists); the device is held until the descriptor closes.
base::Fd AttachTap(const std::string& name);

// A child process that attaches to the tap device NAME and holds it until Release().
class TapHolder {
 public:
  explicit TapHolder(const std::string& name);
  ~TapHolder();
  TapHolder(const TapHolder&) = delete;
  TapHolder& operator=(const TapHolder&) = delete;
  // Lets go of the device and waits for the child to end.
  void Release();

 private:
  pid_t pid = -1;
  base::Fd releaseFd;
};

}  // namespace vmkiln::test
