#include "vm/cloud_init.h"

namespace vmkiln::vm {

base::Result<std::string> cloudInitCreate(const std::string&, const std::string&, const std::string&,
                                          const Definition&) {
  // The seed image builder is not part of this build yet; refuse rather than boot a guest
  // without the seed its definition asks for.
  return base::Fail("vm: cloud-init: seed images are not supported by this build");
}

}  // namespace vmkiln::vm
