#pragma once
// QEMU's argument list: a pure function of a validated definition and the few host facts it needs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "definition/definition.h"

namespace vmkiln::vm {

using definition::Definition;

// What the argument list needs beyond the definition.
struct QemuHostFacts {
  std::string name;  // the VM name
  std::string file;  // the definition path as the command line gave it
  base::Result<std::string> cwd = base::Fail("getcwd: working directory not resolved");  // or the working directory
  std::string qmpsocket;  // empty: no -qmp
  std::string agentSocket;  // the guest agent's channel, with guest-agent; empty: none
  std::string consolePipe;  // the console's FIFOs without their endings, with console; empty: none
  std::string seedImage;  // empty: none
  std::vector<std::optional<std::string>> taps;  // the tap device of each NIC; none when none was made
};

// The host facts of a start of the guest `name` defined in `file`, with the working directory as it
// is now: the QMP socket, the seed image (empty: none) and the tap device of each NIC, as a
// prepared host has them or as a plan names them.
QemuHostFacts MakeHostFacts(std::string name, std::string file, std::string qmpsocket, std::string agentSocket,
                            std::string consolePipe, std::string seedImage,
                            std::vector<std::optional<std::string>> taps);

// Everything after the program name. The definition's own values are the validation pass's to
// refuse (definition::Validate); what fails here is what only the host tells: the working
// directory for a relative image path, a NIC without its tap device. A definition that was never
// validated fails with the first problem the validation pass would find.
base::Result<std::vector<std::string>> QemuArgs(const Definition& def, const QemuHostFacts& host);

// "-drive" and the option string of the drive at position `id` of the definition read from `file`
// (the path as the command line gave it). `cwd` is the working directory, or the error of finding
// it; it is needed only when both the image path and `file` are relative.
base::Result<std::vector<std::string>> DriveArgs(const definition::Drive& drive, size_t id, const std::string& file,
                                                 const base::Result<std::string>& cwd);

// "-nic" and the option string of `nic`, whose tap device is `device` (none when no device was
// made for it). A NIC without a tap record or a valid MAC address fails as the validation pass
// refuses it (definition::NicMacAddress).
base::Result<std::vector<std::string>> NicArgs(const definition::NIC& nic, const std::optional<std::string>& device);

}  // namespace vmkiln::vm
