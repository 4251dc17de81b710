#include "vm/vm.h"


namespace vmkiln::vm {

VirtualMachine::VirtualMachine(std::string n, std::string f) : name(std::move(n)), file(std::move(f)) {}
VirtualMachine::~VirtualMachine() = default;

base::Result<std::unique_ptr<VirtualMachine>> New(const std::string& file) {
  // The host preparation follows the definition once the run directory, tap devices and seed
  // image can be made.
  return loadDefinition(file);
}

}  // namespace vmkiln::vm
