// The -nic option of one NIC.

#include "definition/validate.h"
#include "vm/option_string.h"
#include "vm/qemu_args.h"

namespace vmkiln::vm {

using namespace internal;

// The MAC address is checked before the device. Needs nic.tap set once a device is given, since
// the model is read from it. Device tap0 gives "-nic" and
// "tap,ifname=tap0,script=no,downscript=no,mac=..." with the model last.
base::Result<std::vector<std::string>> NicArgs(const definition::NIC& nic, const std::optional<std::string>& device) {
  const auto mac = TRY(definition::NicMacAddress(nic));
  if (!device) return base::Fail("qemu: nic: missing bridge device");

  std::vector<std::string> params{"tap"};
  params = appendParam(std::move(params), "ifname", *device, "");
  // Without these two, QEMU would run its default network scripts on the device.
  params = appendParam(std::move(params), "script", "no", "");
  params = appendParam(std::move(params), "downscript", "no", "");
  params = appendParam(std::move(params), "mac", definition::CanonicalHardwareAddr(mac), "");
  params = appendParam(std::move(params), "model", nic.tap->model, definition::kDefaultNicModel);
  return std::vector<std::string>{"-nic", joinStrings(params, ",")};
}

}  // namespace vmkiln::vm
