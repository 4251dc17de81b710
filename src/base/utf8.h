#pragma once
// UTF-8 decoding and the one classification of characters that the launcher's texts use: which
// characters may stand as they are in a message or document, and which are written as escapes.

#include <cstddef>
#include <string_view>

namespace vmkiln::base {

// One character of a UTF-8 text: its code point and length, or a byte that does not start a valid
// sequence (length 1, not valid): overlong forms, surrogates and truncated sequences included.
struct Utf8Char {
  char32_t code = 0;
  size_t length = 1;
  bool valid = false;
};

// The character that starts at s[i] (i < s.size()).
Utf8Char DecodeUtf8(std::string_view s, size_t i);

// Printable ASCII (the blank included) and, above ASCII, letters, marks, numbers, punctuation and
// symbols of any script. Not graphic: controls, spaces other than the ASCII blank, line and
// paragraph separators, format characters, surrogates, private use, unassigned code points.
bool Graphic(char32_t c);

}  // namespace vmkiln::base
