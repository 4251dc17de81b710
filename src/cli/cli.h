#pragma once
// The launcher's commands besides running a guest: --check, --plan, --list, --status, --backup,
// --reset, --stop, --help and --version.

#include <functional>
#include <optional>

namespace vmkiln::cli {

// Serves the command line when it asks for one of these commands and returns the exit status;
// nothing when the command line asks to run a guest (or is a usage error, left to the caller).
// `serving`, when given, is called once it is clear that a command is served, before it is.
std::optional<int> Command(int argc, char** argv, const std::function<void()>& serving = nullptr);

}  // namespace vmkiln::cli
