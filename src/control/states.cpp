#include "control/states.h"

#include <fmt/format.h>

namespace vmkiln::control {

std::string StatusText(State s, size_t drive, size_t drives) {
  const std::string_view pattern = Row(s).status;
  // A text that names the drive under way waits until there is one.
  if (pattern.empty() || (drive == 0 && pattern.find("{drive}") != std::string_view::npos)) return {};
  return fmt::format(fmt::runtime(pattern), fmt::arg("drive", drive), fmt::arg("drives", drives));
}

}  // namespace vmkiln::control
