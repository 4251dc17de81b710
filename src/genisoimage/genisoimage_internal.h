#pragma once
// The steps behind genisoimage::Run, visible to the tests.

#include <string>

#include "base/error.h"

namespace vmkiln::genisoimage::internal {

// Copies the whole content of the file `src` to `dst`. `dst` is created or truncated first
// (permission bits 0666 before the umask), so it stays behind empty when `src` cannot be opened.
// Errors of opening, reading and writing are returned unchanged; errors of closing are ignored.
base::Status copyFile(const std::string& dst, const std::string& src);

}  // namespace vmkiln::genisoimage::internal
