#pragma once
// The launcher's commands besides running a guest: --check, --plan, --help and --version.

#include <optional>

namespace vmkiln::cli {

// Serves the command line when it asks for one of these commands and returns the exit status;
// nothing when the command line asks to run a guest (or is a usage error, left to the caller).
std::optional<int> Command(int argc, char** argv);

}  // namespace vmkiln::cli
