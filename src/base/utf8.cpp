/*
 * Decodes UTF-8 one character at a time and tells which code points are printable, the latter by
 * binary search in a table of ranges.
 */
#include "base/utf8.h"

#include <algorithm>
#include <iterator>

namespace vmkiln::base {
namespace {

struct Range {
  char32_t first, last;
};

// The search in Graphic needs these ranges sorted by first and not overlapping.
constexpr Range kGraphic[] = {
#include "base/unicode_graphic.inc"
};

}  // namespace

Utf8Char DecodeUtf8(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  size_t length;
  char32_t code, least;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, code = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, code = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, code = b0 & 0x07, least = 0x10000;
  } else {
    return {};
  }
  if (i + length > s.size()) return {};
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length, true};
}

bool Graphic(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  auto it = std::upper_bound(std::begin(kGraphic), std::end(kGraphic), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  // The range before the first one starting after c is the sole candidate; at begin there is none.
  return it != std::begin(kGraphic) && c <= std::prev(it)->last;
}

}  // namespace vmkiln::base
