// The YAML writer against real readers: yaml-cpp, the definition reader (yaml_tree, the YAML 1.2
// core schema) and Debian's PyYAML, the YAML 1.1 reader cloud-init uses in the guest. Every text
// must come back from each of them as exactly the text that was written.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "base/temp_dir.h"
#include "support/child.h"
#include "definition/yaml_tree.h"
#include "seed/yaml_writer.h"

namespace vmkiln::seed {

using definition::YamlKind;
using definition::YamlNode;
namespace {

using json = nlohmann::ordered_json;

// A text as failure messages show it: JSON-escaped, so controls and blanks are visible.
std::string shown(const std::string& s) {
  // The third argument escapes everything outside ASCII. The replace handler shows bytes that are
  // not UTF-8 as U+FFFD; the default handler would throw, and some texts in the Escapes test hold
  // such bytes.
  return json(s).dump(-1, ' ', true, json::error_handler_t::replace);
}

// The value as PyYAML's result is encoded below: texts, integers, booleans, lists and mappings.
json toJson(const YamlValue& v) {
  // Visits the variant and calls itself for the items of lists and mappings, so the result has the
  // same nesting as the document. The Python script encodes what it loads in the same way, which
  // lets the two be compared directly.
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, YamlList>) {
          json a = json::array();
          for (const YamlValue& item : x) a.push_back(toJson(item));
          return a;
        } else if constexpr (std::is_same_v<T, YamlMap>) {
          json o = json::object();
          // Keys stay in the order in which they are written, because json is the ordered type
          // here. The order of a mapping therefore counts in the comparison with PyYAML's result.
          for (const YamlEntry& e : x) o[e.key] = toJson(e.value);
          return o;
        } else {
          // Texts, integers and booleans keep separate JSON types, so "1", 1 and true are all
          // different. Signed and unsigned numbers compare by value, so an int64_t 100 equals the
          // 100 parsed from Python's output.
          return json(x);
        }
      },
      v.data);
}

// Loads every document with yaml.safe_load of Debian's PyYAML, in one run of /usr/bin/python3.
// Each result is {"value": v} or {"error": message}. In v, None, bool, int, str, list and dict are
// their JSON selves; any other value is {"!type": repr}, and a key that is not a str is the text
// "!type repr", so nothing but a text compares equal to a text.
constexpr const char* kPyLoad = R"(
import json, sys
try:
    import yaml
except ImportError:
    sys.exit(3)

def enc(v):
    if v is None or isinstance(v, (bool, int, str)):
        return v
    if isinstance(v, list):
        return [enc(x) for x in v]
    if isinstance(v, dict):
        return {(k if isinstance(k, str) else "!%s %r" % (type(k).__name__, k)): enc(x)
                for k, x in v.items()}
    return {"!" + type(v).__name__: repr(v)}

out = []
with open(sys.argv[1], encoding="utf-8") as f:
    for doc in json.load(f):
        try:
            out.append({"value": enc(yaml.safe_load(doc))})
        except Exception as e:
            out.append({"error": "%s: %s" % (type(e).__name__, e)})
json.dump(out, sys.stdout)
)";

// Results come back in the order of docs, one for each. Every failure is recorded here before
// nullopt is returned, so callers only need to stop.
std::optional<std::vector<json>> pyLoad(const std::vector<std::string>& docs) {
  auto dir = base::TempDir::Make("vkyaml");
  if (!dir) {
    ADD_FAILURE() << dir.error().Text();
    return std::nullopt;
  }
  // The documents travel in a JSON file, which keeps their line feeds, quotes and controls intact.
  // They must be UTF-8, since dump throws on other bytes.
  std::string input = dir->Path() + "/docs.json";
  if (auto w = base::WriteFile(input, json(docs).dump()); !w) {
    ADD_FAILURE() << w.error().Text();
    return std::nullopt;
  }
  base::ProcessSpec launch;
  // Debian's own interpreter, isolated from PYTHONPATH and user site packages: the PyYAML that
  // python3-yaml installs, as a guest's cloud-init would have it.
  launch.program = "/usr/bin/python3";
  // With -c, Python sets sys.argv[0] to "-c", so the script finds the input path in sys.argv[1].
  launch.args = {"-I", "-c", kPyLoad, input};
  base::ExitStatus status;
  std::string out = test::RunOutput(launch, &status);
  // Exit code 3 is the script's own sign for a failed import of yaml. It is tested before the
  // general check so that the message can say what to install.
  if (!status.signaled && status.code == 3) {
    ADD_FAILURE() << "/usr/bin/python3 has no yaml module: install Debian's python3-yaml "
                     "(scripts/setup.sh does)";
    return std::nullopt;
  }
  if (!status.Success()) {
    ADD_FAILURE() << "/usr/bin/python3 ended with " << status.Text();
    return std::nullopt;
  }
  json results;
  // Output that is not JSON becomes a test failure with the raw output attached, instead of an
  // exception that hides it.
  try {
    results = json::parse(out);
  } catch (const json::exception& e) {
    ADD_FAILURE() << "PyYAML results are not JSON: " << e.what() << "\n" << out;
    return std::nullopt;
  }
  // Callers index the results by document number, so a short list would make them read past its
  // end.
  if (!results.is_array() || results.size() != docs.size()) {
    ADD_FAILURE() << "expected " << docs.size() << " PyYAML results, got " << out;
    return std::nullopt;
  }
  return std::vector<json>(results.begin(), results.end());
}

// Differences between what yaml-cpp read (`node`) and `want`; empty when they agree. A plain
// scalar counts as a text only where PlainYaml chose plain and none of yaml-cpp's conversions to a
// boolean or a number accepts it.
std::string cppDiff(const YAML::Node& node, const YamlValue& want) {
  // Walks the node and the wanted value together and stops at the first difference. Each level
  // puts its place in front of what the level below reports, so a wrong via in the second route
  // reads like "routes": [1] "via": text "...".
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, YamlList>) {
          if (!node.IsSequence()) return "not a sequence";
          // The sizes are compared before the loop, which keeps the index within both lists.
          if (node.size() != x.size()) return "sequence of " + std::to_string(node.size());
          for (size_t i = 0; i < x.size(); ++i)
            if (std::string d = cppDiff(node[i], x[i]); !d.empty())
              return "[" + std::to_string(i) + "] " + d;
          return "";
        } else if constexpr (std::is_same_v<T, YamlMap>) {
          if (!node.IsMap()) return "not a mapping";
          if (node.size() != x.size()) return "mapping of " + std::to_string(node.size());
          size_t i = 0;
          // Pairs are matched by position, not looked up by key, so a mapping with the right pairs
          // in the wrong order is a difference too.
          for (auto it = node.begin(); it != node.end(); ++it, ++i) {
            // The key is turned into a YamlValue holding a text, so keys pass through the same
            // plain and conversion checks as values.
            if (std::string d = cppDiff(it->first, x[i].key); !d.empty())
              return "key " + std::to_string(i) + ": " + d;
            if (std::string d = cppDiff(it->second, x[i].value); !d.empty())
              return shown(x[i].key) + ": " + d;
          }
          return "";
        } else {
          // Null is named separately because it is the usual result of an empty text or ~ written
          // without quotes.
          if (!node.IsScalar()) return node.IsNull() ? "null" : "not a scalar";
          // yaml-cpp gives an untagged plain scalar the tag "?" and a quoted or literal one "!".
          // The style can be told from the tag alone.
          bool plain = node.Tag() == "?";
          if constexpr (std::is_same_v<T, std::string>) {
            if (node.Scalar() != x) return "text " + shown(node.Scalar());
            // Ties the written document to PlainYaml in both directions. Quoted and literal both
            // count as not plain, so PlainYaml must also refuse a text such as "a\nb".
            if (plain != PlainYaml(x))
              return plain ? "plain, though PlainYaml says no" : "not plain, though PlainYaml says yes";
            // yaml-cpp keeps every scalar as text and converts only on request, so equal text does
            // not show that a plain scalar is free of other readings. Quoted texts are left out
            // because these conversions ignore the style and would accept a quoted "2024" as well.
            if (plain) {
              bool b;
              long long i;
              double d;
              if (YAML::convert<bool>::decode(node, b)) return "plain and converts to a boolean";
              if (YAML::convert<long long>::decode(node, i)) return "plain and converts to an integer";
              if (YAML::convert<double>::decode(node, d)) return "plain and converts to a float";
            }
          } else if constexpr (std::is_same_v<T, bool>) {
            // A boolean has to be plain: with quotes, "true" would be a text.
            if (!plain || node.Scalar() != (x ? "true" : "false")) return "boolean " + shown(node.Scalar());
          } else {
            if (!plain || node.Scalar() != std::to_string(x)) return "integer " + shown(node.Scalar());
          }
          return "";
        }
      },
      want.data);
}

// Returns a parse error as text as well, so an empty result has one meaning, agreement, and a
// document that cannot be parsed fails its own case without ending the test.
std::string cppRead(const std::string& doc, const YamlValue& want) {
  try {
    return cppDiff(YAML::Load(doc), want);
  } catch (const YAML::Exception& e) {
    return std::string("yaml-cpp: ") + e.what();
  }
}

// The same with the definition reader, which resolves plain scalars by the YAML 1.2 core schema.
std::string treeDiff(const YamlNode& node, const YamlValue& want) {
  // Follows the same walk as cppDiff but needs no trial conversions, since this reader records the
  // type it resolved as a tag on each scalar.
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, YamlList>) {
          if (node.kind != YamlKind::Sequence || node.items.size() != x.size()) return "not the sequence";
          for (size_t i = 0; i < x.size(); ++i)
            if (std::string d = treeDiff(*node.items[i], x[i]); !d.empty())
              return "[" + std::to_string(i) + "] " + d;
          return "";
        } else if constexpr (std::is_same_v<T, YamlMap>) {
          // A mapping's items alternate between key and value: pair i has its key at 2 * i and its
          // value at 2 * i + 1, so three pairs make six items.
          if (node.kind != YamlKind::Map || node.items.size() != 2 * x.size()) return "not the mapping";
          for (size_t i = 0; i < x.size(); ++i) {
            if (std::string d = treeDiff(*node.items[2 * i], x[i].key); !d.empty()) return "key: " + d;
            if (std::string d = treeDiff(*node.items[2 * i + 1], x[i].value); !d.empty())
              return shown(x[i].key) + ": " + d;
          }
          return "";
        } else {
          // Each scalar type is reduced to the text and the tag the reader should report, so a
          // single comparison below serves all three.
          std::string text;
          std::string tag;
          if constexpr (std::is_same_v<T, std::string>) {
            text = x, tag = "!!str";
          } else if constexpr (std::is_same_v<T, bool>) {
            text = x ? "true" : "false", tag = "!!bool";
          } else {
            text = std::to_string(x), tag = "!!int";
          }
          // The tag is what catches a missing quote. A plain 2024 has the right text, but its tag
          // would be !!int where !!str is wanted.
          if (node.kind != YamlKind::Scalar || node.tag != tag || node.value != text)
            return node.tag + " " + shown(node.value);
          return "";
        }
      },
      want.data);
}

std::string treeRead(const std::string& doc, const YamlValue& want) {
  auto root = definition::ParseFirstDocument(doc);
  if (!root) return root.error().Text();
  // The result wraps a pointer to the root node, hence the two dereferences.
  return treeDiff(**root, want);
}

// The three scalar styles. The style depends on the use as well as the text: "a\nb" is literal as
// a mapping value but quoted as a key.
enum class Form { plain, quoted, literal };

struct TextCase {
  std::string text;
  Form form;  // how it is written as a mapping value
};

// Groups the texts by what could go wrong if they were written plain. Near misses stand beside the
// special forms, so the list catches needless quotes as well as missing ones.
std::vector<TextCase> textCases() {
  using enum Form;
  // A text is quoted if either YAML version gives it another meaning: 0o17 is an octal number only
  // in 1.2, 0b1010 a binary one only in 1.1. In base 60, 1:30 would be 1 * 60 + 30 = 90, while
  // 1:60 stays plain because a later group ends at 59. The shape alone decides for dates:
  // 2024-13-45 is no real day, yet PyYAML would try to build it and raise an error. Literals such
  // as "a\xc2\x85" "b" are split because b would otherwise be read as another hex digit of the
  // escape.
  std::vector<TextCase> cases = {
      // Null forms.
      {"", quoted}, {"~", quoted}, {"null", quoted}, {"Null", quoted}, {"NULL", quoted}, {"nULL", quoted},
      // Booleans of YAML 1.1 and 1.2, and near misses.
      {"y", quoted}, {"Y", quoted}, {"n", quoted}, {"N", quoted}, {"yes", quoted}, {"Yes", quoted},
      {"YES", quoted}, {"no", quoted}, {"No", quoted}, {"NO", quoted}, {"on", quoted}, {"On", quoted},
      {"ON", quoted}, {"off", quoted}, {"Off", quoted}, {"OFF", quoted}, {"true", quoted},
      {"True", quoted}, {"TRUE", quoted}, {"false", quoted}, {"False", quoted}, {"FALSE", quoted},
      {"tRUE", quoted}, {"yess", plain}, {"nope", plain}, {"o", plain}, {"onoff", plain},
      // Integers.
      {"0", quoted}, {"2024", quoted}, {"+1", quoted}, {"-1", quoted}, {"007", quoted}, {"08", quoted},
      {"0777", quoted}, {"1_000", quoted}, {"-1_0__", quoted}, {"0x1F", quoted}, {"0X1F", quoted},
      {"-0x1f", quoted}, {"0o17", quoted}, {"0b1010", quoted}, {"+0b1_0", quoted}, {"0x", plain},
      {"0b", plain}, {"0o", plain}, {"0b102", plain}, {"0x1G", plain}, {"12abc", plain},
      {"99999999999999999999999", quoted},
      // Floats.
      {"1.5", quoted}, {"-1.5", quoted}, {"+.5", quoted}, {".5", quoted}, {"1.", quoted}, {".", quoted},
      {"1e3", quoted}, {"1E3", quoted}, {"1e+3", quoted}, {"1.5e-3", quoted}, {"6.02e23", quoted},
      {"1_0.5_0", quoted}, {".inf", quoted}, {"-.inf", quoted}, {"+.INF", quoted}, {".Inf", quoted},
      {".nan", quoted}, {".NaN", quoted}, {".NAN", quoted}, {"1.2.3", plain}, {"1e", plain},
      {"e3", plain}, {"1e3x", plain}, {"inf", plain}, {"nan", plain}, {"v1.2", plain},
      {"0.0.0.0", plain},
      // Base 60, and near misses.
      {"1:30", quoted}, {"1:5", quoted}, {"190:20:30", quoted}, {"-1:30", quoted}, {"1:30.5", quoted},
      {"1:60", plain}, {"1:005", plain}, {"12:34:56:78", plain}, {"1::2", plain}, {"1:2:", quoted},
      {"00:11:22:33:44:55", quoted}, {"52:54:00:12:34:56", quoted}, {"52:54:00:00:00:01", quoted},
      {"52:54:00:ab:cd:ef", plain}, {"52:54:00:ab:cd:02", plain}, {"52-54-00-AB-CD-EF", plain},
      // Dates and timestamps.
      {"2001-01-01", quoted}, {"2024-01-02", quoted}, {"2001-12-14t21:59:43.10-05:00", quoted},
      {"2001-12-14 21:59:43.10 -5", quoted}, {"2001-12-15T02:59:43.1Z", quoted}, {"2024-13-45", quoted},
      {"2024-1-2", quoted}, {"2024-x", plain}, {"202-01-01", plain},
      // Blanks.
      {" lead", quoted}, {"trail ", quoted}, {"\tlead", quoted}, {"trail\t", quoted}, {" ", quoted},
      {"in side", plain}, {"a  b", plain}, {"a\tb", quoted},
      // Inside a text.
      {"a: b", quoted}, {"a:", quoted}, {"fd00::", quoted}, {"a #b", quoted}, {"a:b", plain},
      {"a#b", plain}, {"a - b", plain}, {"a,b[c]{d}", plain}, {"it's", plain}, {"say \"hi\"", plain},
      {"C:\\dir", plain}, {"100%", plain}, {"a|b>c", plain}, {"http://example.com/a?b=1#c", plain},
      {"a---", plain}, {"---", quoted}, {"--- x", quoted}, {"...", quoted}, {"... x", quoted},
      {"<<", quoted}, {"=", quoted}, {"<<x", plain}, {"==", plain}, {"~x", plain},
      // Line feeds.
      {"a\nb", literal}, {"a\nb\n", literal}, {"a\nb\n\n", literal}, {"a\n\n\n", literal},
      {"a\n\nb", literal}, {"a\n  b\n", literal}, {"#!/bin/sh\necho hi\n", literal},
      {"a\n---\n...\nb", literal}, {"a\n# not a comment\n", literal}, {"\n", quoted}, {"\n\n", quoted},
      {"\na", quoted}, {" a\nb", quoted}, {"a \nb", quoted}, {"a\nb ", quoted}, {"a\n \nb", quoted},
      {"a\n\tb", quoted}, {"a\r\nb", quoted},
      // Controls and non-graphic characters.
      {"\x01", quoted}, {"a\x7f", quoted}, {"a\rb", quoted}, {"a\xc2\x85" "b", quoted},
      {"a\xc2\xa0" "b", quoted}, {"\xc2\xa0", quoted}, {"\xef\xbb\xbf" "a", quoted},
      {"a\xe2\x80\xa8" "b", quoted}, {"a\xe2\x80\xa9" "b", quoted}, {"a\xe2\x80\x8b" "b", quoted},
      {"\xee\x80\x80", quoted}, {"\xef\xbf\xbe", quoted}, {"a\xf3\xa0\x80\x81", quoted},
      // Letters of other scripts, symbols.
      {"gr\xc3\xbc\xc3\x9f" "e", plain}, {"\xe6\x97\xa5\xe6\x9c\xac", plain}, {"\xce\xb5\xce\xbb", plain},
      {"\xf0\x9f\x98\x80", plain}, {"caf\xc3\xa9 ", quoted},
      // The guest's own values.
      {"192.168.10.5/24", plain}, {"192.168.10.1", plain}, {"0.0.0.0/0", plain}, {"fd00::10/64", plain},
      {"fe80::1%eth0", plain}, {"::1", quoted}, {"lan", plain}, {"web", plain}, {"id10", plain},
      {"i-123", plain}, {"web.prod", plain}, {"example.org", plain},
      // A long text, and one as long as a key may be before it becomes explicit.
      {std::string(1100, 'x'), plain}, {std::string(1000, 'k'), plain},
  };
  // Each YAML indicator is tried alone and with a letter behind it. YAML would allow some of the
  // latter to be plain, such as -x, but the writer is expected to quote any text that starts with
  // one of these.
  for (char c : std::string_view("-?:,[]{}#&*!|>'\"%@`")) {
    cases.push_back({std::string(1, c), quoted});
    cases.push_back({std::string(1, c) + "x", quoted});
  }
  return cases;
}

// Works only for a document whose key is the single letter k: the scalar then starts at index 3,
// after "k: ". For "k: |-" that character is '|'. A plain text cannot be mistaken for another
// form, since one that starts with a quote or a bar is quoted.
Form writtenForm(const std::string& doc) {
  // "k: " then the scalar.
  if (doc.size() > 3 && doc[3] == '"') return Form::quoted;
  if (doc.size() > 3 && doc[3] == '|') return Form::literal;
  return Form::plain;
}

// Lets a failed comparison show words instead of enum numbers.
const char* formName(Form f) {
  return f == Form::plain ? "plain" : f == Form::quoted ? "quoted" : "literal";
}

TEST(YamlWriter, TextsReadBackTheSameEverywhere) {
  // Each text as a mapping value, as a mapping key and as a list item.
  std::vector<std::string> docs;
  std::vector<YamlValue> wants;
  std::vector<std::string> whats;
  for (const TextCase& c : textCases()) {
    // The three uses put a text under different limits: a key must not be taken for a mapping's
    // structure, and an item follows a dash.
    const std::pair<const char*, YamlValue> uses[] = {
        {"value", YamlMap{{"k", c.text}}},
        {"key", YamlMap{{c.text, "v"}}},
        {"item", YamlList{c.text}},
    };
    for (const auto& [use, doc] : uses) {
      std::string what = std::string(use) + " " + shown(c.text);
      SCOPED_TRACE(what);
      std::string written = WriteYaml(doc);
      // The form is checked only for values. A key may need another style for the same text, and
      // writtenForm expects the "k: " in front.
      if (std::string_view(use) == "value") {
        EXPECT_STREQ(formName(writtenForm(written)), formName(c.form)) << written;
      }
      EXPECT_EQ(cppRead(written, doc), "") << written;
      EXPECT_EQ(treeRead(written, doc), "") << written;
      docs.push_back(written);
      wants.push_back(doc);
      whats.push_back(what);
    }
  }

  // PyYAML is asked once, after all documents are collected, because starting an interpreter for
  // each of them would be slow.
  auto py = pyLoad(docs);
  ASSERT_TRUE(py.has_value());
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(whats[i]);
    // The whole result object is compared, so a document PyYAML rejects fails with its error
    // message in the output.
    EXPECT_EQ((*py)[i], json({{"value", toJson(wants[i])}})) << docs[i];
  }
}

// Asks PlainYaml directly, without a document around the text. The MAC addresses show how narrow
// the line is: 52:54:00:ab:cd:02 is plain because letters rule out base 60, and 52:54:00:12:34:56
// is not, as each group after the first is below 60.
TEST(YamlWriter, PlainDecision) {
  const std::pair<const char*, bool> cases[] = {
      {"52:54:00:ab:cd:02", true},  {"52:54:00:ab:cd:ef", true}, {"52:54:00:00:00:01", false},
      {"52:54:00:12:34:56", false}, {"192.168.10.5/24", true},   {"192.168.10.1", true},
      {"0.0.0.0/0", true},          {"fd00::10/64", true},       {"lan", true},
      {"web", true},                {"2024", false},             {"", false},
      {"yes", false},               {"on", false},               {"1e3", false},
      {"0x1F", false},              {"2001-01-01", false},       {"a: b", false},
  };
  for (const auto& [text, plain] : cases) EXPECT_EQ(PlainYaml(text), plain) << shown(text);
}

// Exact text for every shape the writer produces, each also read back by every reader.
TEST(YamlWriter, DocumentShapes) {
  // One character longer than the 1000 that textCases gives as the limit for a simple key, so this
  // key must take the explicit "? " form. YAML readers accept a simple key only up to 1024
  // characters.
  const std::string longKey(1001, 'k');
  // Indentation grows by four columns for each nested block. In a list item "- " takes two
  // columns, so the later keys of the item's mapping line up two columns in, and a block below one
  // of them starts at 2 + 4 = 6: "- a:", then six blanks and "- x". A list directly inside a list
  // starts on the same line, as "- - a".
  struct Case {
    const char* what;
    // The smallest int64_t is spelt as a subtraction because 9223372036854775808 by itself does
    // not fit in a long long.
    YamlValue doc;
    // The mark of a literal says how many line feeds end the text: "a\nb" has none and gets |-,
    // "a\nb\n" has one and gets |, "c\n\n" has more and gets |+. With the wrong mark a reader
    // would drop or add line feeds.
    std::string text;
  } cases[] = {
      {"text", "x", "x\n"},
      {"quoted text", "yes", "\"yes\"\n"},
      {"literal text", "a\nb", "|-\n    a\n    b\n"},
      {"integer", int64_t{-9223372036854775807LL - 1}, "-9223372036854775808\n"},
      {"boolean", false, "false\n"},
      {"empty list", YamlList{}, "[]\n"},
      {"empty mapping", YamlMap{}, "{}\n"},
      {"scalars", YamlMap{{"version", 2}, {"dhcp4", true}, {"off", false}, {"metric", -100}},
       "version: 2\ndhcp4: true\n\"off\": false\nmetric: -100\n"},
      {"nested mappings", YamlMap{{"a", YamlMap{{"b", YamlMap{{"c", 1}}}, {"d", "x"}}}, {"e", "f"}},
       "a:\n    b:\n        c: 1\n    d: x\ne: f\n"},
      {"list in mapping", YamlMap{{"a", YamlList{"x", "z"}}, {"b", 1}}, "a:\n    - x\n    - z\nb: 1\n"},
      {"top-level list", YamlList{"x", 1, true}, "- x\n- 1\n- true\n"},
      {"mappings in list",
       YamlMap{{"routes", YamlList{YamlMap{{"to", "0.0.0.0/0"}, {"via", "192.168.10.1"}},
                           YamlMap{{"to", "10.0.0.0/8"}, {"via", ""}, {"metric", 100}, {"on-link", true}}}}},
       "routes:\n"
       "    - to: 0.0.0.0/0\n"
       "      via: 192.168.10.1\n"
       "    - to: 10.0.0.0/8\n"
       "      via: \"\"\n"
       "      metric: 100\n"
       "      on-link: true\n"},
      {"lists in list", YamlMap{{"l", YamlList{YamlList{"a", "b"}, YamlList{"c"}}}}, "l:\n    - - a\n      - b\n    - - c\n"},
      // YamlList{aList} of one element copies aList under clang and nests it under g++: nest through YamlValue.
      {"mapping in list in list", YamlList{YamlValue(YamlList{YamlMap{{"a", 1}, {"b", 2}}})}, "- - a: 1\n    b: 2\n"},
      {"collections in a list item's mapping",
       YamlList{YamlMap{{"a", YamlList{"x"}}, {"m", YamlMap{{"c", 1}}}, {"b", 1}}},
       "- a:\n      - x\n  m:\n      c: 1\n  b: 1\n"},
      {"empty collections", YamlMap{{"e", YamlList{}}, {"m", YamlMap{}}, {"l", YamlList{"x", YamlList{}, YamlMap{}}}},
       "e: []\nm: {}\nl:\n    - x\n    - []\n    - {}\n"},
      {"literal values", YamlMap{{"s", "a\nb\n"}, {"t", "c\n\n"}, {"u", 1}},
       "s: |\n    a\n    b\nt: |+\n    c\n\nu: 1\n"},
      {"literal deeper", YamlMap{{"a", YamlMap{{"b", "x\n\ny"}}}}, "a:\n    b: |-\n        x\n\n        y\n"},
      {"literal items", YamlList{"a\nb", YamlMap{{"s", "x\ny\n"}}}, "- |-\n    a\n    b\n- s: |\n      x\n      y\n"},
      {"last literal keeps its line feeds", YamlList{"a\n\n\n"}, "- |+\n    a\n\n\n"},
      {"quoted keys", YamlMap{{"yes", 1}, {"a: b", 2}, {"", 3}, {"a\nb", 4}},
       "\"yes\": 1\n\"a: b\": 2\n\"\": 3\n\"a\\nb\": 4\n"},
      {"explicit key", YamlMap{{longKey, 1}, {"b", YamlList{"x"}}}, "? " + longKey + "\n: 1\nb:\n    - x\n"},
      {"explicit key in a list item", YamlList{YamlMap{{"a", 1}, {longKey, YamlList{1}}}},
       "- a: 1\n  ? " + longKey + "\n  :\n      - 1\n"},
  };
  std::vector<std::string> docs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string written = WriteYaml(c.doc);
    // These checks do not end the test, so a document is added to docs even after a mismatch and
    // docs[i] keeps its partner cases[i].
    EXPECT_EQ(written, c.text);
    EXPECT_EQ(cppRead(written, c.doc), "") << written;
    EXPECT_EQ(treeRead(written, c.doc), "") << written;
    docs.push_back(written);
  }
  auto py = pyLoad(docs);
  ASSERT_TRUE(py.has_value());
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ((*py)[i], json({{"value", toJson(cases[i].doc)}})) << docs[i];
  }
}

// Compares only the written text. Reading it back could not give the same bytes for input that is
// not UTF-8: a stray 0xff is read as U+00FF, which takes two bytes in UTF-8.
TEST(YamlWriter, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"\t\"\\\n", R"("\t\"\\\n")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\r", R"("\x0d")"},
      {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x8b\xef\xbb\xbf", R"("\u2028\u2029\u200b\ufeff")"},
      {"\xee\x80\x80\xef\xbf\xbf", R"("\ue000\uffff")"},
      {"\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf", R"("\U000e0001\U0010ffff")"},
      {" caf\xc3\xa9 \xf0\x9f\x98\x80", "\" caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Not UTF-8: each stray byte on its own, read back as U+00NN.
      {"\xff\xc3 \xed\xa0\x80", R"("\xff\xc3 \xed\xa0\x80")"},
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(shown(text));
    EXPECT_EQ(WriteYaml(YamlMap{{"k", text}}), "k: " + quoted + "\n");
  }
}

// The seed documents of the guest web: two NICs, the first on DHCP, the second with an address, a
// route and name servers. The goldens are what the guest's cloud-init gets.
TEST(YamlWriter, CloudInitGoldens) {
  // The documents are built by hand here, without the seed code, so a failure in this test points
  // at the writer or the goldens. Keys are listed in the order in which they must appear in the
  // text.
  YamlMap id0{{"match", YamlMap{{"macaddress", "52:54:00:00:00:01"}}}, {"dhcp4", true}};
  YamlMap id1{{"match", YamlMap{{"macaddress", "52:54:00:ab:cd:02"}}},
          {"addresses", YamlList{"192.168.10.5/24"}},
          {"routes", YamlList{YamlMap{{"to", "0.0.0.0/0"}, {"via", "192.168.10.1"}}}},
          {"nameservers", YamlMap{{"search", YamlList{"lan"}}, {"addresses", YamlList{"192.168.10.1"}}}}};
  YamlValue network = YamlMap{{"network", YamlMap{{"version", 2}, {"ethernets", YamlMap{{"id0", id0}, {"id1", id1}}}}}};
  YamlValue meta = YamlMap{{"instance-id", "web"}, {"local-hostname", "web"}};
  // Holds pointers to avoid copying the documents; network and meta outlive the array.
  const std::pair<const char*, const YamlValue*> goldens[] = {
      {"web.network-config", &network},
      {"web.meta-data", &meta},
  };
  std::vector<std::string> docs;
  for (const auto& [name, doc] : goldens) {
    SCOPED_TRACE(name);
    auto golden = base::ReadFile(std::string(VMKILN_TEST_DIR) + "/fixtures/cloud-init/" + name);
    // A golden that cannot be read ends the test here, before it is dereferenced and before docs
    // falls out of step with goldens.
    ASSERT_TRUE(golden.has_value()) << golden.error().Text();
    EXPECT_EQ(WriteYaml(*doc), *golden);
    // The readers get the golden itself, not the writer's output, so the fixture is also proven to
    // mean what this test builds.
    EXPECT_EQ(cppRead(*golden, *doc), "");
    docs.push_back(*golden);
  }
  auto py = pyLoad(docs);
  ASSERT_TRUE(py.has_value());
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(goldens[i].first);
    EXPECT_EQ((*py)[i], json({{"value", toJson(*goldens[i].second)}}));
  }
  // The one MAC address that is a base-60 number under YAML 1.1 stays a text for cloud-init.
  EXPECT_EQ((*py)[0]["value"]["network"]["ethernets"]["id0"]["match"]["macaddress"], "52:54:00:00:00:01");
}

}  // namespace
}  // namespace vmkiln::seed
