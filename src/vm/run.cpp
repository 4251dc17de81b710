#include "vm/vm.h"

namespace vmkiln::vm {

// Starting the guest is not part of this build yet; the registry's clean-up still has a Close.
base::Status VirtualMachine::Run() { return base::fail("vm: starting the guest is not available in this build"); }

base::Status VirtualMachine::Close() { return {}; }

base::Status VirtualMachine::Reset() { return {}; }

}  // namespace vmkiln::vm
