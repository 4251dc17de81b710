#pragma once
// One entry of a definition's `drives`.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vmkiln::vm {

struct Drive {
  std::string File;
  std::string Interface;
  std::string Media;
  bool Snapshot = false;
  std::string Cache;
  std::string Format;
  bool Backup = false;

  // "-drive" and the option string for the drive at position `id` of the definition read from `cfg`.
  base::Result<std::vector<std::string>> qemuArgs(int64_t id, const std::string& cfg) const;
};

}  // namespace vmkiln::vm
