#include "seed/yaml_writer.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"

namespace vmkiln::seed {
namespace {

constexpr int kIndent = 4;
// Readers take a key on one line only when it and its colon fit in 1024 characters; a written key
// longer than this (in bytes, so never fewer characters) becomes an explicit "? " key.
constexpr size_t kLongestImplicitKey = 1000;
constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";

using base::DecodeUtf8;
using base::Utf8Char;

// Characters written as an escape: everything that is not graphic (tab and line feed included).
bool needsEscape(char32_t c) { return !base::Graphic(c); }

bool isDec(char c) { return c >= '0' && c <= '9'; }

// Whether `s` equals `word` (lower case) in any mix of cases.
bool equalsFolded(std::string_view s, std::string_view word) {
  return s.size() == word.size() && std::equal(s.begin(), s.end(), word.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// `s` after `prefix`, non-empty and made only of `allowed` characters.
bool prefixedDigits(std::string_view s, std::string_view prefix, std::string_view allowed) {
  if (!s.starts_with(prefix) || s.size() == prefix.size()) return false;
  return s.substr(prefix.size()).find_first_not_of(allowed) == std::string_view::npos;
}

// Numbers of YAML 1.1 and of the 1.2 core schema, and the forms yaml-cpp converts to numbers.
bool isNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (equalsFolded(s, ".inf") || equalsFolded(s, ".nan")) return true;
  if (prefixedDigits(s, "0b", "01_") || prefixedDigits(s, "0o", "01234567_") ||
      prefixedDigits(s, "0x", "0123456789abcdefABCDEF_") ||
      prefixedDigits(s, "0X", "0123456789abcdefABCDEF_"))
    return true;

  size_t i = 0;
  auto skipDigits = [&](bool underscores) {
    size_t from = i;
    while (i < s.size() && (isDec(s[i]) || (underscores && s[i] == '_'))) ++i;
    return i - from;
  };
  bool whole = false;
  if (i < s.size() && isDec(s[i])) whole = skipDigits(true) > 0;

  // Base 60: 1:30, 52:54:00:12:34:56, 1:30.5. Each group after a colon is [0-5]?[0-9].
  bool sexagesimal = false;
  while (whole && i < s.size() && s[i] == ':') {
    ++i;
    size_t from = i;
    size_t digits = skipDigits(false);
    if (digits == 1 || (digits == 2 && s[from] <= '5')) {
      sexagesimal = true;
      continue;
    }
    return false;
  }
  bool point = i < s.size() && s[i] == '.';
  if (point) {
    ++i;
    skipDigits(true);
  }
  if (sexagesimal) return i == s.size();
  if (!whole && !point) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (skipDigits(false) == 0) return false;
  }
  return i == s.size();
}

// Whether a plain scalar `s` is read as something other than a text under YAML 1.1 or YAML 1.2.
bool resolvesAsNonText(std::string_view s) {
  if (s.empty() || s == "~" || equalsFolded(s, "null")) return true;
  for (std::string_view word : {"y", "n", "yes", "no", "on", "off", "true", "false"})
    if (equalsFolded(s, word)) return true;
  if (s == "<<" || s == "=") return true;
  // Dates and timestamps: 2024-01-02, 2001-12-14t21:59:43.10-05:00, 2001-1-2 3:04:05.
  if (s.size() >= 6 && std::all_of(s.begin(), s.begin() + 4, isDec) && s[4] == '-' && isDec(s[5]))
    return true;
  return isNumber(s);
}

void appendHex(std::string& out, char kind, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Utf8Char ch = DecodeUtf8(s, i);
    if (!ch.valid) {
      appendHex(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else if (ch.code == '"') {
      out += "\\\"";
    } else if (ch.code == '\\') {
      out += "\\\\";
    } else if (ch.code == '\n') {
      out += "\\n";
    } else if (ch.code == '\t') {
      out += "\\t";
    } else if (needsEscape(ch.code)) {
      if (ch.code < 0x80) {
        appendHex(out, 'x', ch.code, 2);
      } else if (ch.code <= 0xFFFF) {
        appendHex(out, 'u', ch.code, 4);
      } else {
        appendHex(out, 'U', ch.code, 8);
      }
    } else {
      out.append(s.substr(i, ch.length));
    }
    i += ch.length;
  }
  out += '"';
}

// Whether a literal block scalar carries `s` (which holds a line feed) exactly: no leading blank or
// line feed (the reader takes the indentation from the first line), no blank before a line feed or
// at the end, no character that needs an escape other than the line feed.
bool literalFits(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.front() == '\n' || s.back() == ' ') return false;
  if (s.find(" \n") != std::string_view::npos) return false;
  for (size_t i = 0; i < s.size();) {
    Utf8Char ch = DecodeUtf8(s, i);
    if (!ch.valid || (ch.code != '\n' && needsEscape(ch.code))) return false;
    i += ch.length;
  }
  return true;
}

void appendSpaces(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

// The literal block for `s` after its introducing text ("key:", "-" or nothing) on the current line;
// content lines start at column `column`.
void appendLiteral(std::string& out, std::string_view s, int column) {
  size_t finalBreaks = s.size() - s.find_last_not_of('\n') - 1;
  out += finalBreaks == 0 ? "|-\n" : finalBreaks == 1 ? "|\n" : "|+\n";
  // The last line break ends the last content line; the ones before it are empty lines.
  if (finalBreaks > 0) s.remove_suffix(1);
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = std::min(s.find('\n', pos), s.size());
    if (end > pos) {
      appendSpaces(out, column);
      out.append(s.substr(pos, end - pos));
    }
    out += '\n';
    pos = end + 1;
  }
}

class Writer {
 public:
  std::string out;

  // A whole document.
  void document(const YamlValue& doc) {
    if (const auto* map = std::get_if<YamlMap>(&doc.data); map && !map->empty()) {
      entries(*map, 0, false);
    } else if (const auto* list = std::get_if<YamlList>(&doc.data); list && !list->empty()) {
      items(*list, 0, false);
    } else {
      scalarLine(doc, "", kIndent);
    }
  }

 private:
  // A scalar, an empty list or an empty mapping after `lead` (" " or "") on the current line, and
  // the line's end. Literal block content goes to `column`.
  void scalarLine(const YamlValue& v, std::string_view lead, int column) {
    out += lead;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (PlainYaml(x)) {
              out += x;
            } else if (x.find('\n') != std::string::npos && literalFits(x)) {
              appendLiteral(out, x, column);
              return;
            } else {
              appendQuoted(out, x);
            }
          } else if constexpr (std::is_same_v<T, bool>) {
            out += x ? "true" : "false";
          } else if constexpr (std::is_same_v<T, int64_t>) {
            out += std::to_string(x);
          } else if constexpr (std::is_same_v<T, YamlList>) {
            out += "[]";
          } else {
            out += "{}";
          }
          out += '\n';
        },
        v.data);
  }

  // The value of a key whose "key:" has just been written; the key starts at `column`.
  void valueAfterKey(const YamlValue& v, int column) {
    if (const auto* map = std::get_if<YamlMap>(&v.data); map && !map->empty()) {
      out += '\n';
      entries(*map, column + kIndent, false);
    } else if (const auto* list = std::get_if<YamlList>(&v.data); list && !list->empty()) {
      out += '\n';
      items(*list, column + kIndent, false);
    } else {
      scalarLine(v, " ", column + kIndent);
    }
  }

  // Mapping entries at `column`; with `inlineFirst` the first key goes right where the current
  // line stands (after a list item's dash).
  void entries(const YamlMap& map, int column, bool inlineFirst) {
    for (size_t i = 0; i < map.size(); ++i) {
      if (i > 0 || !inlineFirst) appendSpaces(out, column);
      std::string key;
      if (PlainYaml(map[i].key)) {
        key = map[i].key;
      } else {
        appendQuoted(key, map[i].key);
      }
      if (key.size() > kLongestImplicitKey) {
        out += "? ";
        out += key;
        out += '\n';
        appendSpaces(out, column);
      } else {
        out += key;
      }
      out += ':';
      valueAfterKey(map[i].value, column);
    }
  }

  // YamlList items, their dashes at `column`; `inlineFirst` as for entries.
  void items(const YamlList& list, int column, bool inlineFirst) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0 || !inlineFirst) appendSpaces(out, column);
      out += '-';
      const YamlValue& v = list[i];
      if (const auto* map = std::get_if<YamlMap>(&v.data); map && !map->empty()) {
        out += ' ';
        entries(*map, column + 2, true);
      } else if (const auto* inner = std::get_if<YamlList>(&v.data); inner && !inner->empty()) {
        out += ' ';
        items(*inner, column + 2, true);
      } else {
        scalarLine(v, " ", column + kIndent);
      }
    }
  }
};

}  // namespace

bool PlainYaml(std::string_view text) {
  if (resolvesAsNonText(text)) return false;  // the empty text included
  if (kIndicators.find(text.front()) != std::string_view::npos) return false;
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
  if (text.starts_with("---") || text.starts_with("...")) return false;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos)
    return false;
  for (size_t i = 0; i < text.size();) {
    Utf8Char ch = DecodeUtf8(text, i);
    if (!ch.valid || needsEscape(ch.code)) return false;
    i += ch.length;
  }
  return true;
}

std::string WriteYaml(const YamlValue& doc) {
  Writer w;
  w.document(doc);
  return std::move(w.out);
}

}  // namespace vmkiln::seed
