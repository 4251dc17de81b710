// The validation pass: every check of a definition's values, in the order a start meets them.

#include "definition/validate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/quote.h"

namespace vmkiln::definition {
namespace {

using Found = std::optional<base::Error>;

base::Error invalidValue(const std::string& key, const std::string& value) {
  return base::Error(fmt::format("qemu: {}: invalid value: {}", key, base::Quote(value)));
}

// The first problem of one drive's options.
Found driveProblem(const Drive& d) {
  if (d.file.empty()) return base::Error("qemu: drive.file: parameter is required");
  if (auto unlisted = UnlistedValues(d); !unlisted.empty())
    return invalidValue(fmt::format("drive.{}", unlisted.front().key), unlisted.front().value);
  if (!d.format.empty() && !ValidDriveFormat(d.format)) return invalidValue("drive.format", d.format);
  return std::nullopt;
}

// The first problem of one NIC's options.
Found nicProblem(const NIC& nic) {
  if (auto mac = NicMacAddress(nic); !mac) return mac.error();
  if (nic.tap->bridge.empty()) return base::Error("qemu: nic.tap.bridge: parameter is required");
  if (auto unlisted = UnlistedValues(*nic.tap); !unlisted.empty())
    return invalidValue(fmt::format("nic.tap.{}", unlisted.front().key), unlisted.front().value);
  return std::nullopt;
}

}  // namespace

std::vector<Problem> Validate(const Definition& def, std::string_view name) {
  std::vector<Problem> out;
  auto say = [&out](std::string where, auto error) { out.push_back({std::move(where), base::Error(std::move(error))}); };

  // The name becomes the host name of every line of the hosts files: a blank or a '#' in it would
  // end the name there and make dnsmasq answer another name with this guest's addresses.
  if (!def.dnsmasqHostsdir.empty() && !name.empty() && !ValidHostName(name))
    say("", fmt::format("vm: name {} cannot stand in a dnsmasq hosts file: letters, digits, '-' and '_' in "
                        "labels joined by dots",
                        base::Quote(name)));

  if (!def.backupConfig.empty() && def.healthchecksPingUrl.empty())
    say("", "vm: backups enabled and healthchecks ping url not set");
  // Addresses become lines of dnsmasq hosts files: a line feed or anything but an address would
  // let a definition make any name resolve to anything.
  if (!def.dnsmasqHostsdir.empty()) {
    for (size_t i = 0; i < def.nics.size(); ++i) {
      if (def.nics[i].network.dnsmasqSkip) continue;
      for (const auto& a : def.nics[i].network.addresses)
        if (!ValidAddress(a)) say("", fmt::format("vm: nic {}: network.addresses: invalid address {}", i + 1, base::Quote(a)));
    }
  }
  // A bridge name the kernel could not hold would be cut short or refused only at the tap device's
  // join, after devices exist (a NUL byte even made it name another bridge).
  for (size_t i = 0; i < def.nics.size(); ++i) {
    const auto& tap = def.nics[i].tap;
    if (tap && !tap->bridge.empty() && !ValidBridgeName(tap->bridge))
      say("", fmt::format("vm: nic {}: tap.bridge: invalid bridge name {}", i + 1, base::Quote(tap->bridge)));
  }
  // A QEMU that detaches is one the launcher can no longer supervise or stop.
  for (const auto& a : def.additionalArgs)
    if (a == "-daemonize" || a == "--daemonize")
      say("", "vm: additional-args: " + a + " is not supported: vmkiln supervises QEMU itself");

  if (!def.ram.empty() && !ValidRAMSize(def.ram)) say("", "vm: invalid RAM size: " + base::Shown(def.ram));
  if (def.drives.empty()) say("", "vm: drive: at least one drive must be defined");
  if (def.nics.empty()) say("", "vm: nic: at least one NIC must be defined");
  for (size_t i = 0; i < def.drives.size(); ++i)
    if (auto p = driveProblem(def.drives[i])) say(fmt::format("drive {}", i + 1), *p);
  for (size_t i = 0; i < def.nics.size(); ++i)
    if (auto p = nicProblem(def.nics[i])) say(fmt::format("nic {}", i + 1), *p);
  if (def.cloudInit) {
    for (const auto& nic : def.nics) {
      if (auto st = CheckSeedNic(nic); !st) {
        say("cloud-init", st.error());
        break;
      }
    }
  }
  if (!def.backupConfig.empty() && def.backupDir.empty()) say("", "vm: backup: directory not set");
  for (const auto& u : UnlistedValues(def)) say("", fmt::format("vm: {}: invalid value: {}", u.key, base::Quote(u.value)));
  if (def.backupFullEvery < 0) say("", fmt::format("vm: backup-full-every: {} is negative", def.backupFullEvery));
  if (def.backupSpeed < 0) say("", fmt::format("vm: backup-speed: {} is negative", def.backupSpeed));
  if (def.consoleLogSize < kMinConsoleLogSize)
    say("", fmt::format("vm: console-log-size: {} is less than {} bytes", def.consoleLogSize, kMinConsoleLogSize));
  if (def.guestAgentTimeout < 1)
    say("", fmt::format("vm: guest-agent-timeout: {} is less than a second", def.guestAgentTimeout));
  return out;
}

base::Status CheckSeedNic(const NIC& nic) {
  if (!nic.tap) return base::Fail("qemu: nic: only tap supported");
  if (nic.tap->macAddress.empty()) return base::Fail("qemu: nic.tap.mac-address: parameter is required");
  return {};
}

base::Result<std::vector<uint8_t>> NicMacAddress(const NIC& nic) {
  TRY(CheckSeedNic(nic));
  auto mac = ParseHardwareAddr(nic.tap->macAddress);
  if (!mac) {
    const base::Error cause("address " + base::Shown(nic.tap->macAddress) + ": invalid MAC address");
    return base::Fail(base::Error::Wrap("qemu: nic.tap.mac-address: invalid value", cause));
  }
  return *mac;
}

base::Status CheckName(const std::string& name) {
  if (name.empty()) return base::Fail("vm: name is empty");
  // "." and ".." would make the run directory /run/vmkiln itself or /run; control characters would
  // reach QEMU's -name and every message.
  const bool control = std::any_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
  if (name == "." || name == ".." || control) return base::Fail("vm: invalid name " + base::Quote(name));
  return {};
}

bool ValidAddress(std::string_view text) {
  std::string addr(text.substr(0, text.find('/')));
  int maxPrefix;
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    maxPrefix = 32;
  } else if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    maxPrefix = 128;
  } else {
    return false;
  }
  if (addr.size() == text.size()) return true;
  std::string_view prefix = text.substr(addr.size() + 1);
  int value = -1;
  auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), value);
  return ec == std::errc() && end == prefix.data() + prefix.size() && !prefix.starts_with('+') &&
         prefix.size() <= 3 && value >= 0 && value <= maxPrefix;
}

bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

bool ValidBridgeName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '\0' || c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r');
  });
}

// Matched by hand: a regex engine that recurses per character overflows the stack on a value of
// some tens of kilobytes.
bool ValidRAMSize(std::string_view v) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < v.size() && digit(v[i])) ++i;
    return i > from;
  };
  if (!digits()) return false;
  if (i < v.size() && v[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < v.size() && (v[i] == 'M' || v[i] == 'G')) ++i;
  return i == v.size();
}

bool ValidDriveFormat(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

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

}  // namespace

std::optional<std::vector<uint8_t>> ParseHardwareAddr(std::string_view s) {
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

std::string CanonicalHardwareAddr(const std::vector<uint8_t>& octets) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) out += ':';
    out += digits[octets[i] >> 4];
    out += digits[octets[i] & 0xF];
  }
  return out;
}

}  // namespace vmkiln::definition
