/*
 * Makes text fit for messages, walking it one decoded UTF-8 character at a time. Quote escapes as
 * it goes; Shown only checks, and hands the whole text to Quote at the first character that fails.
 * CutAtCharacter uses the same decoding to find where a cut may fall.
 */
#include "base/quote.h"

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace vmkiln::base {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    const Utf8Char ch = DecodeUtf8(s, i);
    const uint32_t cp = ch.code;
    const size_t len = ch.length;
    if (!ch.valid) {
      // Just one byte is consumed, so decoding starts afresh at the next one. The cast stops a
      // byte such as 0xff from being sign-extended and printed as ffffffff.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Reached after the quote and backslash cases, which would otherwise pass through
        // unescaped.
        if (Graphic(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", cp);
          out += buf;
        } else if (cp < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", cp);
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string Shown(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Char ch = DecodeUtf8(s, i);
    if (!ch.valid || !Graphic(ch.code)) return Quote(s);
    i += ch.length;
  }
  return std::string(s);
}

std::string_view CutAtCharacter(std::string_view s, size_t bytes) {
  if (s.size() <= bytes) return s;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const Utf8Char ch = DecodeUtf8(s, i);
    // With a limit of 2, "a" followed by a two-byte character is cut to "a", since 1 + 2 exceeds
    // 2.
    if (i + ch.length > bytes) break;
    i += ch.length;
    end = i;
  }
  return s.substr(0, end);
}

}  // namespace vmkiln::base
