#pragma once
// A small YAML document tree: what the definition decoder needs and nothing more. Each node keeps
// its resolved tag, its literal text, whether it was written plain, and its 1-based line; mapping
// entries keep their order, repeated keys included; aliases are resolved to the anchored node.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vmkiln::definition {

enum class YamlKind { Null, Scalar, Sequence, Map };

struct YamlNode {
  YamlKind kind = YamlKind::Null;
  // Short form: "!!null", "!!str", "!!int", "!!bool", "!!float", "!!seq", "!!map", or an explicit
  // tag as written ("!!str" for "tag:yaml.org,2002:str", "!local" unchanged).
  std::string tag = "!!null";
  // The scalar's text with escapes resolved; empty for the other kinds.
  std::string value;
  bool plain = false;  // a scalar written without quotes, block style or explicit tag
  int line = 0;
  // Sequence: the elements. Map: key, value, key, value... in document order.
  std::vector<std::shared_ptr<const YamlNode>> items;
  // Nodes this one stands for once aliases are expanded (itself included); bounds alias bombs.
  uint64_t weight = 1;
  // Scalar bytes this one stands for once aliases are expanded; bounds aliases of long texts.
  uint64_t textBytes = 0;
  // Levels from this node down to its deepest leaf once aliases are expanded (1 for a leaf).
  uint64_t height = 1;
};

using YamlNodePtr = std::shared_ptr<const YamlNode>;

// Parses the first document of `text`; what follows it is not read. A stream without a document
// gives the error "EOF"; a syntax error gives "yaml: line N: <what>".
base::Result<YamlNodePtr> ParseFirstDocument(std::string_view text);

// The core-schema tag of a plain, untagged scalar: "!!null", "!!bool", "!!int", "!!float" or "!!str".
std::string_view ResolvePlain(std::string_view value);

}  // namespace vmkiln::definition
