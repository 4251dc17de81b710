#pragma once
// Loading the definition file; loadDefinition and decodeDefinition are declared in vm/vm.h.

#include <string>
#include <string_view>

namespace vmkiln::vm {

// The VM name a definition path gives: its last element without its extension ("" when nothing is
// left, which loadDefinition refuses).
std::string definitionName(std::string_view file);

}  // namespace vmkiln::vm
