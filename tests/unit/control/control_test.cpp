// The control socket's requests and replies, and what the run directory keeps of the last backup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/control.h"
#include "definition/names.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vmkiln::control {
namespace {

namespace fs = std::filesystem;

// The loop walks kCommands itself, so a command added to that table is covered without a new line
// here. Comparing whole Requests also checks that a plain command comes back with its full flag at
// the default.
TEST(Request, EveryCommandRoundTripsAndAnythingElseIsRefusedWithItsReason) {
  for (const auto& row : kCommands) {
    auto parsed = ParseRequest(RequestLine({row.command}));
    ASSERT_TRUE(parsed) << row.name;
    EXPECT_EQ(*parsed, Request{row.command});
  }
  // Pins the exact bytes, with command before full and a line feed ending the request.
  EXPECT_EQ(RequestLine({Command::backup, true}), "{\"command\":\"backup\",\"full\":true}\n");
  EXPECT_EQ(*ParseRequest(RequestLine({Command::backup, true})), (Request{Command::backup, true}));
  // An explicit false gives the same Request as leaving the key out.
  EXPECT_EQ(*ParseRequest(R"({"command": "backup", "full": false})"), Request{Command::backup});
  EXPECT_EQ(*ParseRequest(R"({"command": "stop", "extra": 1})"), Request{Command::stop});  // other keys ignored
  struct Case {
    std::string line;
    std::string error;
  };
  // The first four lines are not one JSON object: nothing, a bare word, an array, and two objects
  // in a row. The rest are objects with a missing or wrong key, and a "full" of the wrong type has
  // a different reason from a "full" on a command that takes none.
  for (const auto& c : {
           Case{"", "control: a request is one JSON object on one line"},
           Case{"status", "control: a request is one JSON object on one line"},
           Case{R"(["status"])", "control: a request is one JSON object on one line"},
           Case{R"({"command": "status"} {"command": "stop"})", "control: a request is one JSON object on one line"},
           Case{R"({})", "control: the request names no command"},
           // The clients' probe: refused at once by any launcher that still serves its socket.
           Case{std::string(kProbeLine.substr(0, kProbeLine.size() - 1)), "control: the request names no command"},
           Case{R"({"command": 1})", "control: the request names no command"},
           Case{R"({"command": "Status"})", R"(control: unknown command "Status")"},
           Case{R"({"command": "backup", "full": 1})", R"(control: "full" is true or false)"},
           Case{R"({"command": "reset", "full": true})", R"(control: "full" is for a backup only)"},
       }) {
    auto parsed = ParseRequest(c.line);
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_EQ(parsed.error().Text(), c.error) << c.line;
  }
}

TEST(Reply, LinesAreOneJsonObjectEachEvenForOutputThatIsNotUtf8) {
  EXPECT_EQ(OutputLine("copied 1 GiB"), "{\"output\":\"copied 1 GiB\"}\n");
  // The byte e9 followed by a space is no UTF-8 sequence, so it becomes U+FFFD (ef bf bd), and the
  // quotes are escaped. nlohmann::json by default throws when it has to write such a byte.
  EXPECT_EQ(OutputLine("caf\xe9 \"q\""), "{\"output\":\"caf\xef\xbf\xbd \\\"q\\\"\"}\n");
  EXPECT_EQ(DoneLine(), "{\"ok\":true}\n");
  EXPECT_EQ(DoneLine({{"ended", "powered off"}}), "{\"ended\":\"powered off\",\"ok\":true}\n");
  EXPECT_EQ(FailedLine("vm: backup: directory not set"), "{\"error\":\"vm: backup: directory not set\",\"ok\":false}\n");
}

// The output's texts as a client reads them from the replies OutputLines makes of `bytes`, given
// in pieces of `step` bytes and flushed at the end.
std::vector<std::string> outputTexts(const std::string& bytes, size_t step) {
  OutputLines lines;
  std::string replies;
  // substr shortens the last piece to what is left. The step must be above zero, or the loop would
  // not advance.
  for (size_t i = 0; i < bytes.size(); i += step) lines.Add(std::string_view(bytes).substr(i, step), replies);
  // A last line without a line feed, such as the "c" of the first case below, counts as output
  // too, so the end of the input has to be announced.
  lines.Flush(replies);
  std::vector<std::string> texts;
  // Takes one reply per line feed. parse throws on a line that is not JSON and at throws when
  // "output" is missing, so a malformed reply fails the test.
  for (size_t start = 0, nl; (nl = replies.find('\n', start)) != std::string::npos; start = nl + 1)
    texts.push_back(nlohmann::json::parse(replies.substr(start, nl - start)).at("output").get<std::string>());
  return texts;
}

TEST(Reply, OutputIsCutIntoLinesAndALongLineIntoPiecesOfBoundedSize) {
  const size_t max = kMaxOutputLine;
  const std::string x(max, 'x');
  const std::string e = "\xc3\xa9", smile = "\xf0\x9f\x98\x80";  // two and four bytes of UTF-8
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> texts;
  };
  // The bound counts bytes of the input, not of the reply. With max-1 bytes of x, a two-byte
  // character would end at max+1, so it moves whole to the next piece. Four stray 80 bytes after
  // max-1 bytes of x are split one and three; each becomes a three-byte U+FFFD, so that first text
  // is max+2 bytes long.
  const Case cases[] = {
      {"lines, a carriage return before a line feed dropped, the last one without a line feed",
       "a\nb\r\n\nc", {"a", "b", "", "c"}},
      {"a line of the bound's size is one reply", x + "\n" + "y\n", {x, "y"}},
      {"its carriage return is no piece of its own", x + "\r\ny\n", {x, "y"}},
      {"one byte more is a second piece", x + "y\nz", {x, "y", "z"}},
      {"a line without end in pieces of the bound's size", x + x + x + "tail", {x, x, x, "tail"}},
      {"a character that does not fit starts the next piece", x.substr(1) + e + "\n", {x.substr(1), e}},
      {"a four-byte character likewise", x.substr(2) + smile + "!\n", {x.substr(2), smile + "!"}},
      {"bytes that are no UTF-8 are cut at the bound", x.substr(1) + "\x80\x80\x80\x80\n",
       {x.substr(1) + "\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The texts must not depend on how the bytes arrive. A step of 1 separates the bytes of a
    // character and a carriage return from its line feed, so both must be put together again
    // across calls to Add.
    for (const size_t step : {c.bytes.size(), size_t{1}, size_t{7}, size_t{4096}}) {
      const auto texts = outputTexts(c.bytes, step);
      EXPECT_TRUE(texts == c.texts) << "given " << step << " bytes at a time: " << texts.size() << " texts";
    }
  }
  // Several megabytes without a line feed: every piece within the bound, nothing lost.
  std::string big;
  // Counting upwards keeps the content from repeating, so a piece lost, doubled or out of order
  // changes the joined text.
  for (int i = 0; big.size() < 5 * 1024 * 1024; ++i) big += std::to_string(i) + " ";
  std::string joined;
  for (const auto& t : outputTexts(big, 65000)) {
    // The decoded size can be held against the bound here because the input is plain ASCII, where
    // no byte grows into a replacement character.
    EXPECT_LE(t.size(), max);
    joined += t;
  }
  EXPECT_TRUE(joined == big);
}

TEST(LastBackupFile, KeptAndReadBackAndNothingWhenUnreadable) {
  char tmpl[] = "/tmp/vkcXXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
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
  // An empty error and an empty list of drives are left out of the JSON.
  EXPECT_EQ(b->Json(), nlohmann::json({{"time", 1765000100}, {"ok", true}}));
  EXPECT_FALSE(fs::exists(definition::LastBackupPath(dir) + ".new"));
  for (const char* text : {"not json", "{\"time\": \"today\", \"ok\": true}", "{\"time\": 1}"}) {
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // text is on disk before the load.
    std::ofstream(definition::LastBackupPath(dir)) << text;
    EXPECT_FALSE(LoadLastBackup(dir)) << text;
  }

  // The chains of the drives, and the run's kind, come back as they went.
  LastBackup chains{1765000200, true, "", "mixed", true, {}};
  // Drive makes the entry for a number not yet present. Asking for 2 before 1 shows that the
  // entries are sorted and not just appended.
  chains.Drive(2) = {2, "web_2-1234abcd-3", "incremental", "1234abcd", 3, 1765000000, 1765000200, ""};
  chains.Drive(1) = {1, "web_1-00ff00ff-0", "full", "00ff00ff", 0, 1765000200, 1765000200, "no earlier backup"};
  ASSERT_EQ(chains.drives.size(), 2u);
  EXPECT_EQ(chains.drives[0].drive, 1) << "kept in drive order";
  ASSERT_TRUE(SaveLastBackup(dir, chains));
  EXPECT_EQ(LoadLastBackup(dir), chains);
  // Index 1 is drive 2. Its empty last field has no key in the JSON.
  EXPECT_EQ(chains.Json()["drives"][1],
            nlohmann::json({{"drive", 2}, {"backup", "web_2-1234abcd-3"}, {"kind", "incremental"}, {"chain", "1234abcd"},
                            {"seq", 3}, {"full-time", 1765000000}, {"time", 1765000200}}));
  // A drive's entry this version cannot read is left out, and the rest is kept.
  std::ofstream(definition::LastBackupPath(dir))
      << R"({"time": 5, "ok": true, "drives": [{"drive": 0}, "x", {"drive": 3, "seq": -1}, {"drive": 4, "kind": "full"}]})";
  // Drive 0, an entry that is no object and a negative seq are dropped. Drive 4 stays although it
  // has no seq, so a missing field is accepted where a wrong one is not.
  b = LoadLastBackup(dir);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->drives.size(), 1u);
  EXPECT_EQ(b->drives[0].drive, 4);
  EXPECT_EQ(b->FindDrive(3), nullptr);
  fs::remove_all(dir);
}

TEST(Span, TheTwoLargestUnits) {
  EXPECT_EQ(Span(0), "0s");
  EXPECT_EQ(Span(59), "59s");
  EXPECT_EQ(Span(61), "1m 1s");
  // What lies below the second unit is cut off, not rounded: 7507 seconds are 2h 5m with 7 seconds
  // dropped. A negative span counts as zero.
  EXPECT_EQ(Span(3600 * 2 + 5 * 60 + 7), "2h 5m");
  EXPECT_EQ(Span(86400 * 3 + 3600 * 4 + 99), "3d 4h");
  EXPECT_EQ(Span(-5), "0s");
}

TEST(LocalTime, DateAndTimeOfDayInTheLocalZone) {
  // The value is copied because setenv may invalidate the pointer getenv returned. The pointer
  // itself is later tested only for null, which tells an unset TZ from an empty one.
  const char* was = std::getenv("TZ");
  const std::string saved = was ? was : "";
  ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, without a zone database
  ::tzset();
  // 1765000000 is 05:46:40 UTC. In a POSIX TZ string a negative offset lies east of UTC, so XYZ-2
  // adds two hours.
  EXPECT_EQ(LocalTime(1765000000), "2025-12-06 07:46:40");
  // The zone belongs to the whole process, so it is put back for the tests that run after this
  // one.
  if (was) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace vmkiln::control
