#pragma once
// The cloud-init NoCloud seed of a guest.

#include <string>

#include "base/error.h"
#include "vm/definition.h"

namespace vmkiln::vm {

// Builds the seed image of the guest `name` defined in `file` inside `tmpdir` and returns its path.
base::Result<std::string> cloudInitCreate(const std::string& name, const std::string& file, const std::string& tmpdir,
                                          const Definition& def);

}  // namespace vmkiln::vm
