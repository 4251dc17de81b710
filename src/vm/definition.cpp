#include "vm/vm.h"

namespace vmkiln::vm {

base::Result<std::unique_ptr<VirtualMachine>> loadDefinition(const std::string&) {
  return base::fail("vm: definition loading not built yet");
}

}  // namespace vmkiln::vm
