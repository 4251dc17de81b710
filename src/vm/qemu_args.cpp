// The QEMU argument list of a prepared guest.

#include "vm/qemu_args.h"

#include <string_view>

#include "vm/drive.h"
#include "vm/nic.h"
#include "vm/utils.h"

namespace vmkiln::vm {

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

namespace {

// The boot options as "key=value" joined with commas, keys in ascending byte order, empty values
// left out.
std::string bootOptions(const std::map<std::string, std::string>& boot) {
  std::vector<std::string> params;
  for (const auto& [key, value] : boot) params = appendParam(std::move(params), key, value, "");
  return joinStrings(params, ",");
}

}  // namespace

std::vector<std::string> ShapeProblems(const Definition& def) {
  std::vector<std::string> problems;
  if (!def.RAM.empty() && !ValidRAMSize(def.RAM)) problems.push_back("vm: invalid RAM size: " + def.RAM);
  if (def.Drives.empty()) problems.push_back("vm: drive: at least one drive must be defined");
  if (def.NICs.empty()) problems.push_back("vm: nic: at least one NIC must be defined");
  return problems;
}

base::Result<std::vector<std::string>> QemuArgs(const Definition& def, const QemuHostFacts& host) {
  if (auto problems = ShapeProblems(def); !problems.empty()) return base::Fail(problems.front());

  std::vector<std::string> args{"-parallel", "none", "-global", "isa-fdc.fdtypeA=none"};
  auto add = [&args](std::initializer_list<std::string> more) { args.insert(args.end(), more.begin(), more.end()); };
  // A comma would end an option's value (a name holds one, and so does the socket path in the run
  // directory named after it): QEMU reads ",," as one.
  if (!host.name.empty()) add({"-name", doubleCommas(host.name)});
  if (!host.qmpsocket.empty()) add({"-qmp", "unix:" + doubleCommas(host.qmpsocket) + ",server,nowait"});
  if (!def.MachineType.empty()) add({"-M", def.MachineType});
  if (def.EnableKVM) add({"-enable-kvm"});
  if (!def.RunAs.empty()) add({"-run-with", "user=" + def.RunAs});
  if (!def.CPUModel.empty()) add({"-cpu", def.CPUModel});
  if (def.CPUs > 0) add({"-smp", "cpus=" + std::to_string(def.CPUs)});
  if (!def.RAM.empty()) add({"-m", "size=" + def.RAM});
  if (auto boot = bootOptions(def.Boot); !boot.empty()) add({"-boot", boot});
  add({"-display", def.VNCDisplay.empty() ? std::string("none") : "vnc=" + def.VNCDisplay});

  for (size_t i = 0; i < def.Drives.size(); ++i) {
    auto drive = qemuArgs(def.Drives[i], static_cast<int64_t>(i), host.file, host.cwd);
    if (!drive) return base::Fail(drive.error());
    args.insert(args.end(), drive->begin(), drive->end());
  }
  if (!host.ciiso.empty()) add({"-drive", "file=" + doubleCommas(host.ciiso) + ",media=cdrom"});
  for (size_t i = 0; i < def.NICs.size(); ++i) {
    auto nic = qemuArgs(def.NICs[i], i < host.taps.size() ? host.taps[i] : std::nullopt);
    if (!nic) return base::Fail(nic.error());
    args.insert(args.end(), nic->begin(), nic->end());
  }
  args.insert(args.end(), def.AdditionalArgs.begin(), def.AdditionalArgs.end());
  return args;
}

}  // namespace vmkiln::vm
