// libFuzzer target: qmp::RawMember against the JSON reader. On any valid JSON text, the raw text
// RawMember finds for a key must decode to the value the JSON reader gives the key's last member,
// and it may find nothing for a member that exists only when the text starts with a byte-order mark
// (the reader skips it; the client then re-encodes the value instead).
//
// Input: the key, a line feed, the JSON text. Without a line feed the key is "return".

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qmp/qmp.h"

namespace {

using json = nlohmann::json;

[[noreturn]] void broken(const char* what, std::string_view key, std::string_view text) {
  std::fprintf(stderr, "raw_member_fuzz: %s\nkey: %.*s\ntext: %.*s\n", what, static_cast<int>(key.size()), key.data(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view key = "return", text = in;
  if (auto nl = in.find('\n'); nl != std::string_view::npos) {
    key = in.substr(0, nl);
    text = in.substr(nl + 1);
  }
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;  // RawMember needs valid JSON

  const auto raw = vmkiln::qmp::RawMember(text, key);
  const bool present = doc.is_object() && doc.contains(key);
  if (!raw) {
    if (present && !text.starts_with("\xef\xbb\xbf")) broken("a member was not found", key, text);
    return 0;
  }
  if (!present) broken("a member was found that the text does not have", key, text);
  json value = json::parse(*raw, nullptr, false);
  if (value.is_discarded()) broken("the raw text is not JSON", key, text);
  if (value != doc[std::string(key)]) broken("the raw text is not the member's value", key, text);
  return 0;
}
