#pragma once
#include <string>

namespace vmkiln::netdev {

// The host's description of one network interface, as a lookup by name returns it.
struct Interface {
  int index = 0;
  std::string name;
};

}  // namespace vmkiln::netdev
