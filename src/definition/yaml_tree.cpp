#include "definition/yaml_tree.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <fmt/format.h>
#include <sstream>
#include <unordered_map>

namespace vmkiln::definition {
namespace {

// How many nodes aliases may add to a document beyond the ones written in it. Generous for any
// hand-written definition, small enough that a nest of aliases cannot exhaust memory.
constexpr uint64_t kAliasAllowance = 100000;
// How many scalar bytes aliases may add: one reference to a long text costs one node but copies
// the whole text wherever it lands (a list, a map, an error line naming a key).
constexpr uint64_t kAliasTextAllowance = 1 << 20;
// How deep a document may nest once its aliases are expanded. yaml-cpp stops text nesting deeper
// than 500 levels; aliases of aliases nest without nesting in the text, and a tree thousands of
// levels deep overflows the stack when it is taken apart (one frame per level).
constexpr uint64_t kMaxHeight = 1000;

bool isDigits(std::string_view s, bool (*digit)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), digit);
}
bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isOct(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isInt(std::string_view s) {
  if (s.starts_with("0o")) return isDigits(s.substr(2), isOct);
  if (s.starts_with("0x")) return isDigits(s.substr(2), isHex);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return isDigits(s, isDec);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  size_t i = 0, intDigits = 0, fracDigits = 0;
  while (i < s.size() && isDec(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDec(s[i])) ++i, ++fracDigits;
    if (intDigits == 0 && fracDigits == 0) return false;
  } else if (intDigits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!isDigits(s.substr(i), isDec)) return false;
    i = s.size();
  }
  return i == s.size();
}

std::string shortTag(const std::string& tag) {
  constexpr std::string_view prefix = "tag:yaml.org,2002:";
  if (tag.starts_with(prefix)) return "!!" + tag.substr(prefix.size());
  return tag;
}

uint64_t addSaturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

class TreeBuilder : public YAML::EventHandler {
 public:
  std::shared_ptr<const YamlNode> root;
  bool ended = false;
  uint64_t written = 0;  // nodes present in the text (aliases not expanded)
  uint64_t writtenText = 0;  // scalar bytes present in the text
  // Where the last scalar event began, and whether it was written plain.
  YAML::Mark lastScalar = YAML::Mark::null_mark();
  bool lastScalarPlain = true;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override { ended = true; }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    attach(make(YamlKind::Null, "!!null", mark), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors.find(anchor);
    if (it == anchors.end()) throw YAML::ParserException(mark, "unknown anchor");
    if (std::find(openNodes.begin(), openNodes.end(), it->second) != openNodes.end())
      throw YAML::ParserException(mark, "anchor value contains its own alias");
    attach(it->second, YAML::NullAnchor);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    lastScalar = mark;
    lastScalarPlain = tag == "?";
    std::shared_ptr<YamlNode> n;
    if (tag == "?") {
      std::string_view resolved = ResolvePlain(value);
      n = make(resolved == "!!null" ? YamlKind::Null : YamlKind::Scalar, std::string(resolved), mark);
      n->plain = true;
    } else if (tag == "!" || tag.empty()) {
      n = make(YamlKind::Scalar, "!!str", mark);
    } else {
      std::string t = shortTag(tag);
      n = make(t == "!!null" ? YamlKind::Null : YamlKind::Scalar, t, mark);
    }
    n->value = value;
    n->textBytes = value.size();
    writtenText += value.size();
    attach(n, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(make(YamlKind::Sequence, collectionTag(tag, "!!seq"), mark), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(make(YamlKind::Map, collectionTag(tag, "!!map"), mark), anchor);
  }
  void OnMapEnd() override { close(); }

  uint64_t expanded() const { return root ? root->weight : 0; }
  uint64_t expandedText() const { return root ? root->textBytes : 0; }

 private:
  static std::string collectionTag(const std::string& tag, const char* dflt) {
    return tag.empty() || tag == "?" || tag == "!" ? dflt : shortTag(tag);
  }

  std::shared_ptr<YamlNode> make(YamlKind kind, std::string tag, const YAML::Mark& mark) {
    auto n = std::make_shared<YamlNode>();
    n->kind = kind;
    n->tag = std::move(tag);
    n->line = mark.line + 1;
    ++written;
    return n;
  }

  void attach(std::shared_ptr<const YamlNode> n, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors[anchor] = n;
    if (openNodes.empty()) {
      if (!root) root = std::move(n);
    } else {
      openNodes.back()->items.push_back(std::move(n));
    }
  }

  void open(std::shared_ptr<YamlNode> n, YAML::anchor_t anchor) {
    attach(n, anchor);
    openNodes.push_back(std::move(n));
  }

  void close() {
    if (openNodes.empty()) return;
    YamlNode& n = *openNodes.back();
    uint64_t w = 1, text = 0, below = 0;
    for (const auto& item : n.items) {
      w = addSaturated(w, item->weight);
      text = addSaturated(text, item->textBytes);
      below = std::max(below, item->height);
    }
    n.weight = w;
    n.textBytes = text;
    n.height = below + 1;
    if (n.height > kMaxHeight) {
      // Refused while the tree is still shallow enough to be taken apart.
      YAML::Mark mark;
      mark.line = n.line - 1;
      throw YAML::ParserException(mark, "nesting too deep once aliases are expanded");
    }
    openNodes.pop_back();
  }

  std::vector<std::shared_ptr<YamlNode>> openNodes;
  std::unordered_map<YAML::anchor_t, std::shared_ptr<const YamlNode>> anchors;
};

// yaml-cpp reports no document for a stream that holds nothing but a "---" marker (with comments
// and blank lines around it); YAML reads that as one empty document. Returns its 1-based line, or 0.
int bareDocumentStart(std::string_view text) {
  int line = 1;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    if (l.starts_with("---") && (l.size() == 3 || l[3] == ' ' || l[3] == '\t' || l[3] == '\r'))
      return line;
    pos = end + 1;
    ++line;
  }
  return 0;
}

// yaml-cpp accepts a quoted scalar whose closing quote is missing when the stream ends after a
// line break, and takes the rest of the file as its text. Such a scalar is always the last one of
// the stream; `pos` is where its event began (properties such as tags and anchors included).
// Returns whether the quoted scalar found there is left open.
bool unterminatedQuote(std::string_view text, size_t pos) {
  if (text.starts_with("\xef\xbb\xbf")) pos += 3;  // yaml-cpp does not count the byte order mark
  size_t i = pos;
  auto skipBlanks = [&] {
    while (i < text.size()) {
      char c = text[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
      } else if (c == '#') {
        while (i < text.size() && text[i] != '\n') ++i;
      } else {
        break;
      }
    }
  };
  while (i < text.size() && (text[i] == '!' || text[i] == '&')) {
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') ++i;
    skipBlanks();
  }
  if (i >= text.size()) return false;
  char quote = text[i];
  if (quote != '"' && quote != '\'') return false;
  for (++i; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // '' stands for one quote
      } else {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::string_view ResolvePlain(std::string_view v) {
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return "!!null";
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE")
    return "!!bool";
  if (isInt(v)) return "!!int";
  if (isFloat(v)) return "!!float";
  return "!!str";
}

base::Result<YamlNodePtr> ParseFirstDocument(std::string_view text) {
  // A NUL byte is no part of any YAML text; the parser would describe it as something else.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return base::Fail(fmt::format("yaml: line {}: NUL byte in the document",
                                  1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n')));
  std::istringstream in{std::string(text)};
  TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
  } catch (const YAML::DeepRecursion& e) {
    return base::Fail(fmt::format("yaml: line {}: nesting too deep", e.mark.line + 1));
  } catch (const YAML::Exception& e) {
    // Once the first document is complete, whatever follows it is not this reader's business.
    if (!(builder.ended && builder.root)) {
      if (e.mark.is_null()) return base::Fail("yaml: " + e.msg);
      return base::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
    }
  }
  if (!builder.lastScalarPlain && !builder.lastScalar.is_null() &&
      unterminatedQuote(text, static_cast<size_t>(builder.lastScalar.pos)))
    return base::Fail(fmt::format("yaml: line {}: quoted scalar without its closing quote",
                                  builder.lastScalar.line + 1));
  if (!builder.root) {
    int line = bareDocumentStart(text);
    if (line == 0) return base::Fail("EOF");
    auto n = std::make_shared<YamlNode>();
    n->line = line;
    return n;
  }
  if (builder.expanded() > addSaturated(builder.written, kAliasAllowance))
    return base::Fail("yaml: document holds too many nodes once its aliases are expanded");
  if (builder.expandedText() > addSaturated(builder.writtenText, kAliasTextAllowance))
    return base::Fail("yaml: document holds too much text once its aliases are expanded");
  return builder.root;
}

}  // namespace vmkiln::definition
