// Waiting for programs on the event loop: output and end, and the end of a process group.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "base/process_loop.h"
#include "support/loop.h"

namespace vmkiln::base {
namespace {

using namespace std::chrono_literals;

ProcessSpec shell(const std::string& script) {
  ProcessSpec launch;
  launch.program = "sh";
  launch.args = {"-c", script};
  launch.ownProcessGroup = true;
  return launch;
}

TEST(ProcessOnTheLoop, OutputOfBothStreamsInOrderThenTheEnd) {
  struct Case {
    std::string script, out, status;
  };
  const Case cases[] = {
      {"echo one; echo two >&2; echo three; exit 3", "one\ntwo\nthree\n", "exit status 3"},
      {"exec 1>&- 2>&-; sleep 0.1", "", "exit status 0"},  // the pipe ends before the program
      // A child left running keeps the pipe open: the reading stops at the program's own end.
      {"sleep 30 & echo started", "started\n", "exit status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::string out;
    std::shared_ptr<Process> proc;
    test::Loop loop;
    auto r = loop.Run(RunWithOutput(shell(c.script), [&](std::string_view s) { out += s; },
                                         [&](const std::shared_ptr<Process>& p) { proc = p; }));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Text(), c.status);
    EXPECT_EQ(out, c.out);
    ASSERT_TRUE(proc);
    (void)::kill(-proc->Pid(), SIGKILL);
  }
}

// A program writing faster than the loop reads (the loop held up at the first piece of output)
// waits for it: its own end of the pipe blocks as an ordinary pipe does, and nothing is lost.
TEST(ProcessOnTheLoop, ProgramWritingFasterThanTheLoopReadsWaitsForIt) {
  std::string want;
  for (int i = 1; i <= 300000; ++i) want += std::to_string(i) + "\n";
  std::string out;
  std::shared_ptr<Process> proc;
  test::Loop loop;
  auto r = loop.Run(RunWithOutput(
      shell("seq 1 300000"),
      [&](std::string_view s) {
        if (out.empty()) std::this_thread::sleep_for(300ms);  // the pipe fills meanwhile
        out += s;
      },
      [&](const std::shared_ptr<Process>& p) { proc = p; }));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Text(), "exit status 0");
  EXPECT_EQ(out.size(), want.size());
  EXPECT_TRUE(out == want) << "the output differs";
  ASSERT_TRUE(proc);
  (void)::kill(-proc->Pid(), SIGKILL);
}

TEST(ProcessOnTheLoop, EndGroupEscalatesOnlyWhenTheGraceIsNotEnough) {
  struct Case {
    std::string script;
    bool gone;
    std::string status;
  };
  const Case cases[] = {
      {"sleep 30 & wait", true, "signal: terminated"},
      // The group ignores SIGTERM: SIGKILL once the grace has passed.
      {"trap '' TERM; sleep 30 & wait", true, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto proc = Process::Start(shell(c.script));
    ASSERT_TRUE(proc) << proc.error().Text();
    // The shell has started its child once the group has two processes; a moment is enough here.
    test::Loop loop;
    EXPECT_FALSE(loop.Run(AwaitEndWithin(**proc, 200ms)));
    EXPECT_EQ(loop.Run(EndGroup(**proc, 300ms, 5s)), c.gone);
    EXPECT_FALSE((*proc)->GroupRuns());
    auto st = (*proc)->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Text(), c.status);
  }
}

}  // namespace
}  // namespace vmkiln::base
