#pragma once
// A small YAML writer for the documents the guest reads from its cloud-init seed (network-config,
// meta-data). cloud-init reads them with a YAML 1.1 reader (PyYAML); other tools may read them with
// a YAML 1.2 reader. Whatever is written here reads back the same under both.
//
// Document model: a YamlValue is a text, a 64-bit integer, a boolean, a list of values, or a mapping
// whose keys are texts, kept in insertion order (duplicates are written as given; keep keys unique).
//
//   YamlMap doc{{"version", 2}, {"addresses", YamlList{"192.0.2.10/24"}}};
//   doc.push_back({"dhcp4", true});
//
// Layout of WriteYaml: one document, block style, four spaces per level, no "---" or "...", a final
// line feed.
//
//   key: scalar              integers in decimal, booleans true/false, texts as below
//   key:                     a non-empty mapping: its entries four columns further in
//       inner: 1
//   key:                     a non-empty list: its items four columns further in
//       - item
//   key: []                  an empty list; an empty mapping is {}
//   key: |-                  a text with a line feed: literal block, content four columns further in
//       line one
//       line two
//
// A mapping or a list inside a list item starts on the dash's line; its node sits two columns after
// the dash, so the following keys (or dashes) line up under the first one:
//
//   routes:
//       - to: 0.0.0.0/0
//         via: 192.0.2.1
//       - - nested
//         - list
//
// A key whose written form is longer than 1000 bytes (readers accept at most 1024 characters for a
// key on one line with its colon) is written as an explicit key: "? key" with ": value" on the next
// line.
//
// Texts (values and keys alike):
//   - plain when PlainYaml says so;
//   - otherwise, for a value holding a line feed, a literal block scalar with the chomping the text
//     needs (|- no final line feed, | one, |+ several), unless a literal block cannot carry it: the
//     text begins with a blank or a line feed, a line ends with a blank, or it holds a character
//     that needs an escape (tab, control, non-graphic character);
//   - otherwise in double quotes, on one line: \" \\ \n \t, and for every other control or non-
//     graphic character (C0 and C1 controls, DEL, U+00A0 and the other non-blank spaces, format
//     characters such as U+200B and U+FEFF, U+2028, U+2029, private-use characters and non-
//     characters) \xNN below U+0080, \uNNNN up to U+FFFF and \UNNNNNNNN beyond, in lower-case hex.
//     A byte that is not part of valid UTF-8 is written as \xNN, which readers take as the
//     character U+00NN.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vmkiln::seed {

struct YamlValue;
struct YamlEntry;
using YamlList = std::vector<YamlValue>;
using YamlMap = std::vector<YamlEntry>;

struct YamlValue {
  std::variant<std::string, int64_t, bool, YamlList, YamlMap> data;

  YamlValue();  // an empty mapping
  YamlValue(std::string text);
  YamlValue(std::string_view text);
  YamlValue(const char* text);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  YamlValue(I number);
  YamlValue(bool b);
  YamlValue(YamlList items);
  YamlValue(YamlMap entries);
};

struct YamlEntry {
  std::string key;
  YamlValue value;
};

// Defined once YamlEntry is complete: clang instantiates the members of `data` where a constructor is
// defined.
inline YamlValue::YamlValue() : data(YamlMap{}) {}
inline YamlValue::YamlValue(std::string text) : data(std::move(text)) {}
inline YamlValue::YamlValue(std::string_view text) : data(std::string(text)) {}
inline YamlValue::YamlValue(const char* text) : data(std::string(text)) {}
template <std::integral I>
  requires(!std::same_as<I, bool>)
YamlValue::YamlValue(I number) : data(static_cast<int64_t>(number)) {}
inline YamlValue::YamlValue(bool b) : data(b) {}
inline YamlValue::YamlValue(YamlList items) : data(std::move(items)) {}
inline YamlValue::YamlValue(YamlMap entries) : data(std::move(entries)) {}

// The document `doc` as YAML text.
std::string WriteYaml(const YamlValue& doc);

// Whether `text` may stand as a plain (unquoted) scalar: both a YAML 1.1 reader (PyYAML) and a
// YAML 1.2 core-schema reader (yaml-cpp and the like) read it back as that same text, as a mapping
// value, a mapping key or a list item. False for:
//   - the empty text and the null forms ~, null (any case);
//   - booleans of either version: y, n, yes, no, on, off, true, false (any case);
//   - numbers of either version, with an optional sign: decimal and leading-zero octal with or
//     without underscores, 0b, 0o, 0x and 0X forms, floats (1.5, 1., .5, 1e3, 1.5e-3), .inf and .nan
//     (any case), and base-60 forms (digit groups joined by colons, each later group one or two
//     digits below 60, optionally with a fraction: 52:54:00:12:34:56, 1:30.5);
//   - dates and timestamps: anything beginning with four digits, a dash and a digit;
//   - "<<" (merge key) and "=" (value key);
//   - texts beginning with a blank or an indicator (- ? : , [ ] { } # & * ! | > ' " % @ `), or with
//     "---" or "...";
//   - texts ending with a blank or a colon, or holding ": " or " #";
//   - texts holding a tab, a line break, a control or non-graphic character, or invalid UTF-8.
// So 52:54:00:ab:cd:ef, 192.0.2.10/24, 0.0.0.0/0, fd00::10/64 and 1:60 stay plain.
bool PlainYaml(std::string_view text);

}  // namespace vmkiln::seed
