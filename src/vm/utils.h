#pragma once
// Small helpers of the option-string builders and the durations of the definition.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vmkiln::vm {

// Appends "name=value" to `l`; an empty `value` takes `dflt`, and a value that is still empty adds
// nothing. Nothing is escaped; callers without a default pass "".
std::vector<std::string> appendParam(std::vector<std::string> l, std::string_view name,
                                     std::string_view value, std::string_view dflt);

// A definition's whole seconds as a duration, kept within about a century so that deadlines
// computed from it cannot overflow.
std::chrono::nanoseconds durationSeconds(int64_t s);

// QEMU's escape of a literal comma inside an option value: every comma doubled.
std::string doubleCommas(std::string_view s);

// The elements of `l` joined with `sep`.
std::string joinStrings(const std::vector<std::string>& l, std::string_view sep);

}  // namespace vmkiln::vm
