#pragma once
#include <string>
#include <string_view>

namespace vmkiln::base {

// The %q form of error messages: the text in double quotes, with \" and \\ escaped, the usual
// control characters as \a \b \f \n \r \t \v, bytes that are not UTF-8 as \xNN, and every other
// character that is not graphic (controls, spaces other than the ASCII blank, format characters,
// private use, unassigned) as \xNN, \uNNNN or \UNNNNNNNN. Letters, marks, numbers, punctuation and
// symbols of any script stay as they are.
std::string Quote(std::string_view s);

}  // namespace vmkiln::base
