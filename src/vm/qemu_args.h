#pragma once
// QEMU's argument list: a pure function of the definition and the few host facts it needs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vm/definition.h"

namespace vmkiln::vm {

// What the argument list needs beyond the definition.
struct QemuHostFacts {
  std::string name;       // the VM name
  std::string file;       // the definition path as the command line gave it
  base::Result<std::string> cwd = base::Fail("getcwd: working directory not resolved");  // or the working directory
  std::string qmpsocket;  // empty: no -qmp
  std::string ciiso;      // the seed image; empty: none
  std::vector<std::optional<std::string>> taps;  // the tap device of each NIC; none when none was made
};

// A RAM size: digits, an optional fraction, an optional unit M or G, and nothing after it (not even
// a line feed).
bool ValidRAMSize(std::string_view v);

// Everything after the program name, or the first error of the checks of the definition that run
// only when the guest is started (RAM size, drives, NICs).
// What makes a definition unusable before any argument is built, one message each: an invalid RAM
// size, no drive, no NIC. QemuArgs fails with the first of them.
std::vector<std::string> ShapeProblems(const Definition& def);

base::Result<std::vector<std::string>> QemuArgs(const Definition& def, const QemuHostFacts& host);

}  // namespace vmkiln::vm
