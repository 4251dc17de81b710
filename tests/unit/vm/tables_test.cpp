// The launcher's tables against docs/reference.yml, from which the README's tables, the man pages
// and --help are made: a state, a signal, a control command or a QEMU event that one side has and
// the other lacks fails here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "control/control.h"
#include "control/states.h"
#include "vm/life.h"
#include "vm/stop_reason.h"
#include "vm/vm.h"

namespace vmkiln::vm {
namespace {

// Each call parses the file afresh. The path starts at the compile-time source directory, so the
// tests do not depend on the working directory, and a missing file makes LoadFile throw, which
// fails the test.
YAML::Node reference() { return YAML::LoadFile(std::string(VMKILN_SOURCE_DIR) + "/docs/reference.yml"); }

// An absent key reads as "", so a row may leave out a key where the launcher's own text is empty
// and still compare equal.
std::string field(const YAML::Node& row, const char* key) { return row[key] ? row[key].as<std::string>() : ""; }

// "A, B, C" as its items.
std::vector<std::string> items(const std::string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  // For "A, B" the separator is found at 1, "A" is taken and the next search starts at 3, past the
  // comma and the space.
  for (size_t comma; (comma = list.find(", ", at)) != std::string::npos; at = comma + 2)
    out.push_back(list.substr(at, comma - at));
  // The last item has no separator after it. An empty list therefore gives one empty item, not
  // none, so a row lacking its key puts "" among the documented names and the set comparisons show
  // it.
  out.push_back(list.substr(at));
  return out;
}

TEST(Tables, EveryStateIsDocumentedAsTheLauncherSaysIt) {
  const YAML::Node doc = reference()["states"];
  std::set<std::string> documented;
  for (const auto& row : doc) documented.insert(field(row, "state"));
  for (const auto& row : control::kStates) {
    SCOPED_TRACE(row.name);
    const auto it = std::find_if(doc.begin(), doc.end(), [&](const YAML::Node& d) { return field(d, "state") == row.name; });
    // This must be an ASSERT, because the lines below dereference the iterator.
    ASSERT_NE(it, doc.end()) << "a state without its row in docs/reference.yml";
    EXPECT_EQ(field(*it, "shown"), row.shown);
    EXPECT_EQ(field(*it, "first"), row.first);
    // The documented text, with N and M for the drive and the drives.
    std::string status(row.status);
    // The closing brace is part of each pattern, so "{drive}" cannot match inside "{drives}". Only
    // the first occurrence of each is replaced, and a status without placeholders stays as it is.
    for (const auto& [pattern, word] : {std::pair{"{drives}", "M"}, std::pair{"{drive}", "N"}})
      if (const size_t at = status.find(pattern); at != std::string::npos) status.replace(at, strlen(pattern), word);
    EXPECT_EQ(field(*it, "status"), status);
    // Names matched are struck out, so what is left after the loop is documented only.
    documented.erase(std::string(row.name));
  }
  EXPECT_THAT(documented, testing::IsEmpty()) << "documented states the launcher does not have";
}

TEST(Tables, TheStatusTextsOfTheStates) {
  EXPECT_EQ(control::StatusText(control::State::starting), "starting QEMU");
  EXPECT_EQ(control::StatusText(control::State::backingUp, 2, 3), "backup of drive 2 of 3");
  EXPECT_EQ(control::StatusText(control::State::backingUp), "") << "no drive under way yet";
  EXPECT_EQ(control::StatusText(control::State::stopping), "");
}

TEST(Tables, EverySignalIsDocumentedAndAsksForACommandASignalMayAskFor) {
  std::set<std::string> documented;
  for (const auto& row : reference()["signals"])
    for (const auto& name : items(field(row, "signal"))) documented.insert(name);
  for (const auto& s : kSignals) {
    // sigabbrev_np leaves out the prefix, giving "TERM" for SIGTERM, so it is put back to match
    // the documented spelling.
    const std::string name = std::string("SIG") + ::sigabbrev_np(s.number);
    SCOPED_TRACE(name);
    // erase returns the number of names removed, so a signal listed twice in the table fails here
    // too, on its second row.
    EXPECT_TRUE(documented.erase(name)) << "a signal without its row in docs/reference.yml";
    EXPECT_NE(HandlerOf(s.command).fromSignal, nullptr);
  }
  EXPECT_THAT(documented, testing::IsEmpty()) << "documented signals the launcher does not take";
}

TEST(Tables, EveryControlCommandIsAnOptionOfTheCommandLine) {
  std::vector<std::string> synopses;
  for (const auto& row : reference()["options"]) synopses.push_back(field(row, "synopsis"));
  for (const auto& c : control::kCommands) {
    // The trailing space ends the option name, so a longer option that merely begins with the same
    // letters does not count as its row.
    const std::string option = "`vmkiln --" + std::string(c.name) + " ";
    EXPECT_TRUE(std::ranges::any_of(synopses, [&](const std::string& s) { return s.starts_with(option); }))
        << c.name << " has no row in docs/reference.yml's options";
    const CommandHandler& h = HandlerOf(c.command);
    EXPECT_EQ(h.command, c.command);
    // A handler held until the guest runs must have a serve function; one that is not held may
    // lack it.
    EXPECT_EQ(h.heldUntilRunning && !h.serve, false) << c.name << ": only a case can wait for the guest";
  }
}

TEST(Tables, EveryWayAStopEndsIsNamedByTheStopOption) {
  std::string stop;
  for (const auto& row : reference()["options"])
    if (field(row, "synopsis").starts_with("`vmkiln --stop ")) stop = field(row, "meaning");
  ASSERT_FALSE(stop.empty());
  for (const auto ended : control::ended::kAll)
    EXPECT_THAT(stop, testing::HasSubstr("`" + std::string(ended) + "`")) << "--stop's meaning does not name it";
}

TEST(Tables, EveryEventTheLauncherReactsToIsDocumented) {
  std::set<std::string> documented;
  for (const auto& row : reference()["events"])
    for (const auto& name : items(field(row, "event"))) documented.insert(name);
  std::set<std::string> reacted;
  for (const auto& row : EventReactions())
    for (const auto event : row.events) reacted.insert(std::string(event));
  // Comparing whole sets checks both directions at once, and an event named in several rows counts
  // once.
  EXPECT_EQ(reacted, documented);
}

TEST(Tables, EveryStopReasonEndsWithADocumentedStatus) {
  std::set<std::string> documented;
  for (const auto& row : reference()["exit-status"])
    for (const auto& status : items(field(row, "status"))) documented.insert(status);
  struct Case {
    StopReason reason;
    int status;
    bool fatalLine;
  };
  // Signals end with 128 plus their number: 130 for SIGINT (2) and 143 for SIGTERM (15). A request
  // ends like SIGTERM. An empty QemuEnded result is a success, with status 0 and no fatal line.
  const Case cases[] = {
      {StopReason::Signal(SIGINT), 130, false},
      {StopReason::Signal(SIGTERM), 143, false},
      {StopReason::Request(), 143, false},
      {StopReason::QemuEnded({}), 0, false},
      {StopReason::QemuEnded(base::Fail("exit status 1")), 1, true},
      {StopReason::Failure(base::Error("qmp: init timeout")), 1, true},
  };
  std::set<StopReason::Kind> kinds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    kinds.insert(c.reason.kind);
    EXPECT_EQ(c.reason.ExitStatus(), c.status);
    EXPECT_EQ(c.reason.FatalError().has_value(), c.fatalLine);
    EXPECT_TRUE(documented.contains(std::to_string(c.status)));
  }
  // An event's reaction gives its own status, and has said why in its own line.
  const StopReason panicked = StopReason::Event("GUEST_PANICKED", 3);
  kinds.insert(panicked.kind);
  EXPECT_EQ(panicked.ExitStatus(), 3);
  EXPECT_FALSE(panicked.FatalError());
  // The set holds each kind once, though Signal has two cases. A kind added before count raises
  // the expected size, so this fails until the kind gets a case above.
  EXPECT_EQ(kinds.size(), static_cast<size_t>(StopReason::Kind::count)) << "a reason without its case here";
  for (const auto& row : EventReactions()) {
    if (row.exitStatus == 0) continue;
    EXPECT_TRUE(documented.contains(std::to_string(row.exitStatus)))
        << row.events.front() << " stops the guest with an exit status docs/reference.yml does not list";
  }
}

}  // namespace
}  // namespace vmkiln::vm
