// The -nic option of one NIC and the hardware-address forms it accepts.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vm/nic.h"
#include "vm/utils.h"

namespace vmkiln::vm {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the octet written as two hexadecimal digits at s[i].
std::optional<uint8_t> octetAt(std::string_view s, size_t i) {
  int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi << 4 | lo);
}

bool validLength(size_t octets) { return octets == 6 || octets == 8 || octets == 20; }

// A 6-, 8- or 20-octet link-layer address: two-digit groups separated by ':' or '-' (one kind
// throughout), or four-digit groups separated by '.'; hexadecimal digits of either case.
std::optional<std::vector<uint8_t>> parseHardwareAddr(std::string_view s) {
  std::vector<uint8_t> octets;
  if (s.size() < 14) return std::nullopt;
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0) return std::nullopt;
    size_t n = (s.size() + 1) / 3;
    if (!validLength(n)) return std::nullopt;
    for (size_t k = 0, x = 0; k < n; ++k, x += 3) {
      if (k + 1 < n && s[x + 2] != s[2]) return std::nullopt;
      auto o = octetAt(s, x);
      if (!o) return std::nullopt;
      octets.push_back(*o);
    }
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return std::nullopt;
    size_t n = 2 * (s.size() + 1) / 5;
    if (!validLength(n)) return std::nullopt;
    for (size_t x = 0; x < s.size(); x += 5) {
      if (x + 4 < s.size() && s[x + 4] != '.') return std::nullopt;
      auto a = octetAt(s, x), b = octetAt(s, x + 2);
      if (!a || !b) return std::nullopt;
      octets.push_back(*a);
      octets.push_back(*b);
    }
  } else {
    return std::nullopt;
  }
  return octets;
}

std::string canonical(const std::vector<uint8_t>& octets) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) out += ':';
    out += digits[octets[i] >> 4];
    out += digits[octets[i] & 0xF];
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> qemuArgs(const NIC& nic, const std::optional<std::string>& device) {
  if (!nic.Tap) return base::Fail("qemu: nic: only tap supported");
  if (nic.Tap->MACAddr.empty()) return base::Fail("qemu: nic.tap.mac-address: parameter is required");
  auto mac = parseHardwareAddr(nic.Tap->MACAddr);
  if (!mac)
    return base::Fail(base::Error::Wrap(
        "qemu: nic.tap.mac-address: invalid value",
        base::Error("address " + nic.Tap->MACAddr + ": invalid MAC address")));
  if (nic.Tap->Bridge.empty()) return base::Fail("qemu: nic.tap.bridge: parameter is required");
  if (!device) return base::Fail("qemu: nic: missing bridge device");

  std::vector<std::string> params{"tap"};
  params = appendParam(std::move(params), "ifname", *device, "");
  params = appendParam(std::move(params), "script", "no", "");
  params = appendParam(std::move(params), "downscript", "no", "");
  params = appendParam(std::move(params), "mac", canonical(*mac), "");
  params = appendParam(std::move(params), "model", nic.Tap->Model, "virtio");
  return std::vector<std::string>{"-nic", joinStrings(params, ",")};
}

}  // namespace vmkiln::vm
