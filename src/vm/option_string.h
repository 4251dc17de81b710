#pragma once
// Option strings: the comma-joined key=value text that follows a QEMU option such as -drive, -nic
// or -boot.

#include <string>
#include <string_view>
#include <vector>

namespace vmkiln::vm::internal {

// Appends "name=value" to `l`; an empty `value` takes `dflt`, and a value that is still empty adds
// nothing. Nothing is escaped; callers without a default pass "".
std::vector<std::string> appendParam(std::vector<std::string> l, std::string_view name, std::string_view value,
                                     std::string_view dflt);

// QEMU's escape of a literal comma inside an option value: every comma doubled.
std::string doubleCommas(std::string_view s);

// The elements of `l` joined with `sep`.
std::string joinStrings(const std::vector<std::string>& l, std::string_view sep);

}  // namespace vmkiln::vm::internal
