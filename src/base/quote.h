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

// `s` as it is when every character of it may stand in a message as it is (valid UTF-8, graphic
// or the ASCII blank), else Quote(s): a message shows a plain text plainly and never passes invalid
// UTF-8 or a control character on to a terminal or a log.
std::string Shown(std::string_view s);

// The longest start of `s` of at most `bytes` bytes that does not cut a UTF-8 character apart.
std::string_view CutAtCharacter(std::string_view s, size_t bytes);

}  // namespace vmkiln::base
