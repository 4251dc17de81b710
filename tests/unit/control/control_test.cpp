// The control socket's requests and replies, and what the run directory keeps of the last backup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "control/control.h"
#include "definition/names.h"

namespace vmkiln::control {
namespace {

namespace fs = std::filesystem;

TEST(Request, EveryCommandRoundTripsAndAnythingElseIsRefusedWithItsReason) {
  for (const auto& row : kCommands) {
    auto parsed = ParseRequest(RequestLine(row.command));
    ASSERT_TRUE(parsed) << row.name;
    EXPECT_EQ(*parsed, row.command);
  }
  EXPECT_EQ(*ParseRequest(R"({"command": "stop", "extra": 1})"), Command::stop);  // other keys ignored
  struct Case {
    std::string line;
    std::string error;
  };
  for (const auto& c : {
           Case{"", "control: a request is one JSON object on one line"},
           Case{"status", "control: a request is one JSON object on one line"},
           Case{R"(["status"])", "control: a request is one JSON object on one line"},
           Case{R"({"command": "status"} {"command": "stop"})", "control: a request is one JSON object on one line"},
           Case{R"({})", "control: the request names no command"},
           Case{R"({"command": 1})", "control: the request names no command"},
           Case{R"({"command": "Status"})", R"(control: unknown command "Status")"},
       }) {
    auto parsed = ParseRequest(c.line);
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_EQ(parsed.error().Text(), c.error) << c.line;
  }
}

TEST(Reply, LinesAreOneJsonObjectEachEvenForOutputThatIsNotUtf8) {
  EXPECT_EQ(OutputLine("copied 1 GiB"), "{\"output\":\"copied 1 GiB\"}\n");
  EXPECT_EQ(OutputLine("caf\xe9 \"q\""), "{\"output\":\"caf\xef\xbf\xbd \\\"q\\\"\"}\n");
  EXPECT_EQ(DoneLine(), "{\"ok\":true}\n");
  EXPECT_EQ(DoneLine({{"ended", "powered off"}}), "{\"ended\":\"powered off\",\"ok\":true}\n");
  EXPECT_EQ(FailedLine("vm: backup: directory not set"), "{\"error\":\"vm: backup: directory not set\",\"ok\":false}\n");
}

TEST(LastBackupFile, KeptAndReadBackAndNothingWhenUnreadable) {
  char tmpl[] = "/tmp/vkcXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  EXPECT_FALSE(LoadLastBackup(dir));
  ASSERT_TRUE(SaveLastBackup(dir, {1765000000, false, "vm: backup hook for drive 1 (web_1): exit status 1"}));
  auto b = LoadLastBackup(dir);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->time, 1765000000);
  EXPECT_FALSE(b->ok);
  EXPECT_EQ(b->error, "vm: backup hook for drive 1 (web_1): exit status 1");
  ASSERT_TRUE(SaveLastBackup(dir, {1765000100, true, ""}));
  b = LoadLastBackup(dir);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->ok);
  EXPECT_EQ(b->Json(), nlohmann::json({{"time", 1765000100}, {"ok", true}}));
  EXPECT_FALSE(fs::exists(definition::LastBackupPath(dir) + ".new"));
  for (const char* text : {"not json", "{\"time\": \"today\", \"ok\": true}", "{\"time\": 1}"}) {
    std::ofstream(definition::LastBackupPath(dir)) << text;
    EXPECT_FALSE(LoadLastBackup(dir)) << text;
  }
  fs::remove_all(dir);
}

TEST(Span, TheTwoLargestUnits) {
  EXPECT_EQ(Span(0), "0s");
  EXPECT_EQ(Span(59), "59s");
  EXPECT_EQ(Span(61), "1m 1s");
  EXPECT_EQ(Span(3600 * 2 + 5 * 60 + 7), "2h 5m");
  EXPECT_EQ(Span(86400 * 3 + 3600 * 4 + 99), "3d 4h");
  EXPECT_EQ(Span(-5), "0s");
}

TEST(LocalTime, DateAndTimeOfDayInTheLocalZone) {
  const char* was = std::getenv("TZ");
  const std::string saved = was ? was : "";
  ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, without a zone database
  ::tzset();
  EXPECT_EQ(LocalTime(1765000000), "2025-12-06 07:46:40");
  if (was) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace vmkiln::control
