#pragma once
// vmkiln --list, --status, --backup, --reset and --stop: the guests of this host, each asked
// through its launcher's control socket, or, when no launcher serves it, read from its run
// directory (the lock, the record, the outcome of the last backup); --pids: the pids of a guest's
// launcher and QEMU, read from the host without asking the launcher.

#include <optional>
#include <string>
#include <string_view>

namespace vmkiln::cli {

// Whether `word` (such as "--status") is one of these commands.
bool IsGuestCommand(std::string_view word);

// Serves the command `word` with the arguments after it; returns the exit status.
int GuestCommand(std::string_view word, int argc, char** argv);

// What the host says of a command line's argument, for GuestNamed.
struct ArgumentFacts {
  bool runDir = false;  // a guest of that very name has a run directory
  bool file = false;    // it names an existing regular file (from the working directory)
};

// The guest a command line names: a guest name, or a definition file as it was given at start,
// which names the guest after the file. The argument is a guest's name when a guest of that name
// has a run directory; otherwise it is a definition file when it holds a '/' or names an existing
// file, and a name when it does neither. None when it cannot name a guest's run directory.
std::optional<std::string> GuestNamed(std::string_view arg, ArgumentFacts facts);

// GuestNamed with the facts read from the host.
std::optional<std::string> GuestNamed(std::string_view arg);

}  // namespace vmkiln::cli
