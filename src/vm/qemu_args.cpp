// The QEMU argument list of a prepared VirtualMachine.

#include <string_view>

#include "vm/utils.h"
#include "vm/vm.h"

namespace vmkiln::vm {
namespace {

// The RAM size pattern ^[0-9]+(\.[0-9]+)?[MG]?$ over the whole value: digits, an optional fraction,
// an optional unit M or G, and nothing after it, not even a line feed. Matched by hand: a regex
// engine that recurses per character overflows the stack on a value of some tens of kilobytes.
struct RamPattern {
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool match(std::string_view v) const {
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
};
constexpr RamPattern reRAM;

// The boot options as "key=value" joined with commas, keys in ascending byte order, empty values
// left out.
std::string bootOptions(const std::map<std::string, std::string>& boot) {
  std::vector<std::string> params;
  for (const auto& [key, value] : boot) params = appendParam(std::move(params), key, value, "");
  return joinStrings(params, ",");
}

}  // namespace

base::Result<std::vector<std::string>> VirtualMachine::qemuArgs() const {
  if (!RAM.empty() && !reRAM.match(RAM)) return base::Fail("vm: invalid RAM size: " + RAM);
  if (Drives.empty()) return base::Fail("vm: drive: at least one drive must be defined");
  if (NICs.empty()) return base::Fail("vm: nic: at least one NIC must be defined");

  std::vector<std::string> args{"-parallel", "none", "-global", "isa-fdc.fdtypeA=none"};
  auto add = [&args](std::initializer_list<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
  };
  if (!name.empty()) add({"-name", name});
  if (!qmpsocket.empty()) add({"-qmp", "unix:" + qmpsocket + ",server,nowait"});
  if (!MachineType.empty()) add({"-M", MachineType});
  if (EnableKVM) add({"-enable-kvm"});
  if (!RunAs.empty()) add({"-run-with", "user=" + RunAs});
  if (!CPUModel.empty()) add({"-cpu", CPUModel});
  if (CPUs > 0) add({"-smp", "cpus=" + std::to_string(CPUs)});
  if (!RAM.empty()) add({"-m", "size=" + RAM});
  if (auto boot = bootOptions(Boot); !boot.empty()) add({"-boot", boot});
  add({"-display", VNCDisplay.empty() ? std::string("none") : "vnc=" + VNCDisplay});

  for (size_t i = 0; i < Drives.size(); ++i) {
    auto drive = Drives[i].qemuArgs(static_cast<int64_t>(i), file);
    if (!drive) return base::Fail(drive.error());
    args.insert(args.end(), drive->begin(), drive->end());
  }
  if (!ciiso.empty()) add({"-drive", "file=" + ciiso + ",media=cdrom"});
  for (const auto& nic : NICs) {
    auto n = nic.qemuArgs();
    if (!n) return base::Fail(n.error());
    args.insert(args.end(), n->begin(), n->end());
  }
  args.insert(args.end(), AdditionalArgs.begin(), AdditionalArgs.end());
  return args;
}

}  // namespace vmkiln::vm
