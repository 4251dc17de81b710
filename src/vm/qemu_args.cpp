// The QEMU argument list of a prepared guest.

#include "vm/qemu_args.h"

#include <map>

#include "base/files.h"
#include "definition/names.h"
#include "definition/validate.h"
#include "vm/option_string.h"

namespace vmkiln::vm {
namespace {

using namespace internal;

// The boot options as "key=value" joined with commas, keys in ascending byte order, empty values
// left out.
std::string bootOptions(const std::map<std::string, std::string>& boot) {
  std::vector<std::string> params;
  for (const auto& [key, value] : boot) params = appendParam(std::move(params), key, value, "");
  return joinStrings(params, ",");
}

}  // namespace

QemuHostFacts MakeHostFacts(std::string name, std::string file, std::string qmpsocket, std::string agentSocket,
                            std::string consolePipe, std::string seedImage,
                            std::vector<std::optional<std::string>> taps) {
  return {.name = std::move(name),
          .file = std::move(file),
          .cwd = base::CurrentDir(),
          .qmpsocket = std::move(qmpsocket),
          .agentSocket = std::move(agentSocket),
          .consolePipe = std::move(consolePipe),
          .seedImage = std::move(seedImage),
          .taps = std::move(taps)};
}

base::Result<std::vector<std::string>> QemuArgs(const Definition& def, const QemuHostFacts& host) {
  if (auto problems = definition::Validate(def); !problems.empty()) return base::Fail(problems.front().error);

  std::vector<std::string> args{"-parallel", "none", "-global", "isa-fdc.fdtypeA=none"};
  auto add = [&args](std::initializer_list<std::string> more) { args.insert(args.end(), more.begin(), more.end()); };
  // A comma would end an option's value (a name holds one, and so does the socket path in the run
  // directory named after it): QEMU reads ",," as one.
  if (!host.name.empty()) add({"-name", doubleCommas(host.name)});
  if (!host.qmpsocket.empty()) add({"-qmp", "unix:" + doubleCommas(host.qmpsocket) + ",server,nowait"});
  if (!def.machineType.empty()) add({"-M", def.machineType});
  if (def.enableKvm) add({"-enable-kvm"});
  if (!def.runAs.empty()) add({"-run-with", "user=" + def.runAs});
  if (!def.cpuModel.empty()) add({"-cpu", def.cpuModel});
  if (def.cpus > 0) add({"-smp", "cpus=" + std::to_string(def.cpus)});
  if (!def.ram.empty()) add({"-m", "size=" + def.ram});
  if (auto boot = bootOptions(def.boot); !boot.empty()) add({"-boot", boot});
  add({"-display", def.vncDisplay.empty() ? std::string("none") : "vnc=" + def.vncDisplay});

  for (size_t i = 0; i < def.drives.size(); ++i) {
    const auto drive = TRY(DriveArgs(def.drives[i], i, host.file, host.cwd));
    args.insert(args.end(), drive.begin(), drive.end());
  }
  if (!host.seedImage.empty()) add({"-drive", "file=" + doubleCommas(host.seedImage) + ",media=cdrom"});
  for (size_t i = 0; i < def.nics.size(); ++i) {
    const auto nic = TRY(NicArgs(def.nics[i], i < host.taps.size() ? host.taps[i] : std::nullopt));
    args.insert(args.end(), nic.begin(), nic.end());
  }
  if (def.console && !host.consolePipe.empty()) {
    // The first serial port: before any -serial of additional-args, which come after it. Through
    // FIFOs rather than a socket: QEMU writes the port's bytes one at a time, and a unix socket
    // charges each write a whole buffer of its own, so that a socket holds back a guest that
    // writes fast.
    const std::string id(definition::kConsoleId);
    add({"-chardev", "pipe,id=" + id + ",path=" + doubleCommas(host.consolePipe), "-serial", "chardev:" + id});
  }
  if (def.guestAgent && !host.agentSocket.empty()) {
    // The agent's port on a virtio-serial bus of its own, its socket served by QEMU; the port has
    // an id, so that QEMU says when the guest opens and closes it.
    const std::string id(definition::kGuestAgentId), bus(definition::kGuestAgentBus);
    add({"-chardev", "socket,id=" + id + ",path=" + doubleCommas(host.agentSocket) + ",server=on,wait=off",
         "-device", "virtio-serial,id=" + bus,
         "-device", "virtserialport,bus=" + bus + ".0,chardev=" + id + ",name=" +
                        std::string(definition::kGuestAgentPortName) + ",id=" + id});
  }
  args.insert(args.end(), def.additionalArgs.begin(), def.additionalArgs.end());
  return args;
}

}  // namespace vmkiln::vm
