/*
 * Builds option text piece by piece: parameters are collected in a list, then joined with a
 * separator.
 */
#include "vm/option_string.h"

namespace vmkiln::vm::internal {

std::vector<std::string> appendParam(std::vector<std::string> l, std::string_view name, std::string_view value,
                                     std::string_view dflt) {
  if (value.empty()) value = dflt;
  if (value.empty()) return l;
  std::string param(name);
  param += '=';
  param += value;
  l.push_back(std::move(param));
  return l;
}

std::string joinStrings(const std::vector<std::string>& l, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out += sep;
    out += l[i];
  }
  return out;
}

// Turns "a,b" into "a,,b". Apply it to a single value before joining; on a joined string it would
// double the separators too.
std::string doubleCommas(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

}  // namespace vmkiln::vm::internal
