/*
 * Wraps nlohmann's parse and dump in pairs: one of each throws on bad input, the other does not.
 */
#include "base/json.h"

namespace vmkiln::base {

using nlohmann::json;

json ParseJson(std::string_view text) { return json::parse(text, nullptr, /*allow_exceptions=*/false); }

json ParseJsonOrThrow(std::string_view text) { return json::parse(text); }

std::string DumpJson(const json& j) { return j.dump(); }

std::string DumpJsonReplacing(const json& j, int indent) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

}  // namespace vmkiln::base
