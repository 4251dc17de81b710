#pragma once
// JSON texts read and written. nlohmann's parser and serializer are templates that every file
// calling json::parse or dump would compile again; these functions compile them once (json.cpp).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vmkiln::base {

// The value `text` holds; a discarded value (is_discarded()) when `text` is not one JSON text.
nlohmann::json ParseJson(std::string_view text);
// The value `text` holds; throws nlohmann::json::parse_error when `text` is not one JSON text.
nlohmann::json ParseJsonOrThrow(std::string_view text);

// `j` as compact JSON text (j.dump()); throws nlohmann::json::type_error for a string in it that is
// not UTF-8.
std::string DumpJson(const nlohmann::json& j);
// `j` as JSON text, compact, or with `indent` spaces a level when `indent` is 0 or more; the bytes
// of a string that are not UTF-8 replaced by U+FFFD.
std::string DumpJsonReplacing(const nlohmann::json& j, int indent = -1);

}  // namespace vmkiln::base
