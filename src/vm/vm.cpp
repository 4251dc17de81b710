#include "vm/vm.h"


namespace vmkiln::vm {

VirtualMachine::VirtualMachine(std::string n, std::string f) : name(std::move(n)), file(std::move(f)) {}
VirtualMachine::~VirtualMachine() = default;

}  // namespace vmkiln::vm
