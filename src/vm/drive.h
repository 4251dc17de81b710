#pragma once
// The -drive option of one entry of a definition's `drives`.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "vm/definition.h"

namespace vmkiln::vm {

// "-drive" and the option string of the drive at position `id` of the definition read from `cfg`
// (the path as the command line gave it). `cwd` is the working directory, or the error of finding
// it; it is needed only when both the image path and `cfg` are relative.
base::Result<std::vector<std::string>> qemuArgs(const Drive& drive, int64_t id, const std::string& cfg,
                                                const base::Result<std::string>& cwd);

}  // namespace vmkiln::vm
