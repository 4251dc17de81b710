// docs/reference.yml (from which the README's tables, the man pages and the JSON Schema are made)
// and the decoder agree on every key, every default and every allowed value; and every allowed
// value is one the validation pass takes, while anything else is refused.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "definition/definition.h"
#include "definition/validate.h"

// Records are written with designated initializers; g++ 12 still warns about the members left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vmkiln::definition {
namespace {

struct Documented {
  std::string type;  // the reference's type: text, integer, boolean, [text], {text} or a record
  std::optional<std::string> fallback;
  std::vector<std::string> values;
};

// The reference's keys by the decoder's path notation ("drives[].cache").
void documented(const YAML::Node& records, const std::string& record, const std::string& prefix,
                std::map<std::string, Documented>& out) {
  for (const auto& k : records[record]["keys"]) {
    const std::string path = prefix + k["key"].as<std::string>();
    Documented d;
    d.type = k["type"].as<std::string>();
    if (k["default"]) d.fallback = k["default"].as<std::string>();
    if (k["values"])
      for (const auto& v : k["values"]) d.values.push_back(v.as<std::string>());
    out[path] = d;
    const std::string& t = d.type;
    if (t.size() > 2 && t.front() == '[' && t.back() == ']' && t != "[text]") {
      documented(records, t.substr(1, t.size() - 2), path + "[].", out);
    } else if (records[t]) {
      documented(records, t, path + ".", out);
    }
  }
}

std::map<std::string, Documented> reference() {
  const YAML::Node ref = YAML::LoadFile(std::string(VMKILN_SOURCE_DIR) + "/docs/reference.yml");
  std::map<std::string, Documented> out;
  documented(ref["records"], "definition", "", out);
  return out;
}

TEST(Reference, EveryKeyDefaultAndValueIsTheDecoders) {
  const auto doc = reference();
  std::set<std::string> decoded;
  for (const auto& key : DefinitionKeys()) {
    SCOPED_TRACE(key.path);
    decoded.insert(key.path);
    auto it = doc.find(key.path);
    ASSERT_NE(it, doc.end()) << "a key vmkiln takes is not in docs/reference.yml";
    const Documented& d = it->second;
    if (key.type == "string") {
      // No default documented: the empty text, which means nothing is passed on.
      EXPECT_EQ(d.fallback.value_or(""), key.fallback);
    } else if (key.type == "int64" || key.type == "bool") {
      EXPECT_EQ(d.fallback, std::optional(key.fallback)) << "integers and booleans document their default";
    } else {
      EXPECT_FALSE(d.fallback) << "a list, map or record has no default";
    }
    EXPECT_EQ(d.values, key.values);
  }
  for (const auto& [path, d] : doc) EXPECT_TRUE(decoded.contains(path)) << path << " is documented but not taken";
}

// A runnable definition with `path` (a key of the drive, of the tap record or of the definition
// itself) set to `value`.
Definition withValue(const std::string& path, const std::string& value) {
  Definition def;
  def.drives = {Drive{.file = "a.img"}};
  def.nics = {NIC{.tap = Tap{.bridge = "br0", .macAddress = "52:54:00:12:34:56"}}};
  const std::string drive = "drives[].", tap = "nics[].tap.";
  std::string yaml;
  if (path.starts_with(drive))
    yaml = "drives: [{file: a.img, " + path.substr(drive.size()) + ": '" + value + "'}]\n";
  else if (path.starts_with(tap))
    yaml = "nics: [{tap: {bridge: br0, mac-address: '52:54:00:12:34:56', " + path.substr(tap.size()) + ": '" + value +
           "'}}]\n";
  else
    yaml = path + ": '" + value + "'\n";
  auto st = DecodeDefinition(yaml, def);
  EXPECT_TRUE(st) << st.error().Text();
  return def;
}

TEST(Reference, EveryAllowedValueIsTakenAndNothingElse) {
  size_t keys = 0;
  for (const auto& key : DefinitionKeys()) {
    if (key.values.empty()) continue;
    SCOPED_TRACE(key.path);
    ++keys;
    for (const auto& v : key.values) EXPECT_TRUE(Validate(withValue(key.path, v)).empty()) << v;
    EXPECT_TRUE(Validate(withValue(key.path, "")).empty()) << "the empty text stands for the default";
    for (const std::string& bad : {std::string("bogus"), key.values.front() + " ", std::string("VIRTIO")}) {
      auto problems = Validate(withValue(key.path, bad));
      ASSERT_EQ(problems.size(), 1u) << bad;
      const std::string& text = problems[0].error.Text();
      const size_t dot = key.path.rfind('.');
      const std::string name = key.path.substr(dot == std::string::npos ? 0 : dot + 1);
      EXPECT_NE(text.find(name + ": invalid value"), std::string::npos) << text;
    }
  }
  EXPECT_GE(keys, 3u) << "interface, media and cache have their lists";
}

}  // namespace
}  // namespace vmkiln::definition
