// JSON texts read and written: what the control socket, the record and QMP rely on.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vmkiln::base {
namespace {

using nlohmann::json;

TEST(Json, ParseGivesTheValueOrADiscardedOne) {
  EXPECT_EQ(ParseJson(R"({"b": [1, 2.5, "x"], "a": null})"), (json{{"a", nullptr}, {"b", {1, 2.5, "x"}}}));
  EXPECT_EQ(ParseJson(" 7 "), json(7));
  for (const char* bad : {"", "{", "{} {}", "[1,]", "nul", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseJson(bad).is_discarded());
  }
  // Only the bytes of the view count, not what follows them in memory.
  const std::string line = "[1]\n[2]";
  EXPECT_EQ(ParseJson(std::string_view(line).substr(0, 3)), json({1}));
}

TEST(Json, ParseOrThrowThrowsTheParseError) {
  EXPECT_EQ(ParseJsonOrThrow(R"({"return": {}})"), (json{{"return", json::object()}}));
  EXPECT_THROW(ParseJsonOrThrow("not json"), json::parse_error);
  EXPECT_THROW(ParseJsonOrThrow(""), json::parse_error);
}

TEST(Json, DumpIsCompactAndRefusesBytesThatAreNotUtf8) {
  EXPECT_EQ(DumpJson(json{{"command", "status"}, {"full", true}}), R"({"command":"status","full":true})");
  EXPECT_EQ(DumpJson(json("ä\n")), "\"ä\\n\"");
  EXPECT_THROW(DumpJson(json("a\xff")), json::type_error);
}

TEST(Json, DumpReplacingReplacesBadBytesAndIndentsOnRequest) {
  EXPECT_EQ(DumpJsonReplacing(json{{"output", "a\xff" "b"}}), "{\"output\":\"a\xEF\xBF\xBD" "b\"}");
  EXPECT_EQ(DumpJsonReplacing(json{{"a", {1}}}, 2), "{\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_EQ(DumpJsonReplacing(json{{"a", 1}}), R"({"a":1})");
}

}  // namespace
}  // namespace vmkiln::base
