#pragma once
#include <string>
#include <string_view>

namespace vmkiln::base {

// The %q form of error messages: the text in double quotes, with \" and \\ escaped, the usual
// control characters as \a \b \f \n \r \t \v, other control and non-printable characters as \xNN
// (bytes, including invalid UTF-8) or \uNNNN / \UNNNNNNNN (code points); printable UTF-8 stays.
std::string Quote(std::string_view s);

}  // namespace vmkiln::base
