// The clean-up registry, driven through a probe program that registers closers and ends the way
// the launcher's flows do.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/error.h"
#include "cleanup/cleanup.h"
#include "support/child.h"

namespace vmkiln::cleanup {
namespace {

namespace fs = std::filesystem;

const std::string kProbe = std::string(VMKILN_FIXTURES_BIN) + "/cleanup_probe";

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vkc.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  void touch(const std::string& name) const { std::ofstream(path + "/" + name) << ""; }
  std::string path;
};

// How many threads of process `pid` sit in pause(2), where the registry parks a flow that must
// not end the process.
int parkedThreads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "syscall");
    std::string nr;
    if (in >> nr && nr == std::to_string(SYS_pause)) ++n;
  }
  return n;
}

bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t paren = line.rfind(')');
  return paren == std::string::npos || line.compare(paren + 2, 1, "Z") == 0;
}

bool waitParked(pid_t pid, int n) {
  const auto until = std::chrono::steady_clock::now() + test::kDeadline;
  while (parkedThreads(pid) < n) {
    if (ended(pid) || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(FatalText, BlankOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(FatalText(base::Error("vm: name is empty")), "vm: name is empty");
  EXPECT_EQ(FatalText("a", "b"), "ab");
  EXPECT_EQ(FatalText(1, 2), "1 2");
  EXPECT_EQ(FatalText("n=", 1, 2, "x", std::string("y"), true), "n=1 2xytrue");
  EXPECT_EQ(FatalText(base::Error("one"), base::Error("two"), "!"), "one two!");
  EXPECT_EQ(FatalText(), "");
}

TEST(Cleanup, ExitClosesEveryCloserOnceInOrder) {
  // The second closer registers another one while the clean-up runs: no deadlock, never closed.
  test::Child probe(kProbe, {"exit"});
  ASSERT_TRUE(probe.Started());
  base::ExitStatus st = probe.Finish();
  EXPECT_EQ(st.Text(), "exit status 0");
  EXPECT_EQ(probe.Output(), "close 1\nclose 2\n");
}

TEST(Cleanup, TwiceClosesOnceAndLateClosersNever) {
  test::Child probe(kProbe, {"twice"});
  ASSERT_TRUE(probe.Started());
  base::ExitStatus st = probe.Finish();
  EXPECT_EQ(st.Text(), "exit status 0");
  EXPECT_EQ(probe.Output(), "close 1\nclose 2\nafter\n");
}

TEST(Cleanup, FatalClosesThenWritesOneStampedLine) {
  test::Child probe(kProbe, {"fatal"});
  ASSERT_TRUE(probe.Started());
  base::ExitStatus st = probe.Finish();
  EXPECT_EQ(st.Text(), "exit status 1");
  EXPECT_TRUE(std::regex_match(probe.Output(),
                               std::regex("close 1\nclose 2\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d boom\n")))
      << probe.Output();
}

TEST(Cleanup, SignalClosesThenEndsWith128PlusSignal) {
  for (const auto& [sig, code] : {std::pair{SIGTERM, 143}, std::pair{SIGINT, 130}}) {
    SCOPED_TRACE(code);
    test::Child probe(kProbe, {"wait"});
    ASSERT_TRUE(probe.Started());
    ASSERT_TRUE(probe.WaitFor("ready\n"));
    ASSERT_TRUE(probe.Proc().Kill(sig).has_value());
    base::ExitStatus st = probe.Finish();
    EXPECT_EQ(st.Text(), "exit status " + std::to_string(code));
    EXPECT_EQ(probe.Output(), "ready\nclose 1\nclose 2\n");
  }
}

TEST(Cleanup, SignalBeforeAnyRegisterTakesTheDefaultAction) {
  test::Child probe(kProbe, {"idle"});
  ASSERT_TRUE(probe.Started());
  ASSERT_TRUE(probe.WaitFor("ready\n"));
  ASSERT_TRUE(probe.Proc().Kill(SIGTERM).has_value());
  base::ExitStatus st = probe.Finish();
  EXPECT_EQ(st.Text(), "signal: terminated");
  EXPECT_EQ(probe.Output(), "ready\n");
}

// The flow that runs the clean-up ends the process with its own status; signals and exits from
// other flows while it runs change nothing.
TEST(Cleanup, FlowThatRunsTheCleanupOwnsTheEnd) {
  struct Case {
    std::string name;
    std::string mode;
    std::vector<int> during;  // signals sent while the first closer blocks
    bool entryExitsDuring;  // the entry flow calls Exit(0) while the first closer blocks
    int firstSignal;         // sent before the clean-up starts; 0 for none
    int code;
  };
  const Case cases[] = {
      {"second SIGTERM", "slow", {SIGTERM}, false, SIGTERM, 143},
      {"SIGINT after SIGTERM", "slow", {SIGINT, SIGTERM}, false, SIGTERM, 143},
      {"Exit(0) during signal clean-up", "slow", {}, true, SIGTERM, 143},
      {"SIGTERM during Exit(0)", "slow-exit", {SIGTERM}, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::Child probe(kProbe, {c.mode, dir.path});
    ASSERT_TRUE(probe.Started());
    if (c.firstSignal) {
      ASSERT_TRUE(probe.WaitFor("ready\n"));
      ASSERT_TRUE(probe.Proc().Kill(c.firstSignal).has_value());
    }
    ASSERT_TRUE(probe.WaitFor("closing 1\n"));
    for (int sig : c.during) {
      ASSERT_TRUE(probe.Proc().Kill(sig).has_value());
      ASSERT_TRUE(test::WaitSignalTaken(probe.Proc().Pid(), sig));
    }
    if (c.entryExitsDuring) {
      dir.touch("exit");
      ASSERT_TRUE(probe.WaitFor("exiting\n"));
    }
    dir.touch("go");
    base::ExitStatus st = probe.Finish();
    EXPECT_EQ(st.Text(), "exit status " + std::to_string(c.code)) << probe.Output();
    const std::string& out = probe.Output();
    EXPECT_TRUE(out.ends_with("close 1\nclose 2\n")) << out;
    EXPECT_EQ(out.find("closing 1\n"), out.rfind("closing 1\n")) << out;
    EXPECT_EQ(out.find("close 1\n"), out.rfind("close 1\n")) << out;
  }
}

// Once the entry flow has run the clean-up, Exit, Fatal and a signal on other flows wait for
// good: the entry flow's own Exit decides the status, and no fatal line appears.
TEST(Cleanup, OtherFlowsNeverEndTheProcessAfterTheCleanup) {
  TempDir dir;
  test::Child probe(kProbe, {"parked", dir.path});
  ASSERT_TRUE(probe.Started());
  ASSERT_TRUE(probe.WaitFor("exit from another flow\n"));
  ASSERT_TRUE(probe.WaitFor("fatal from another flow\n"));
  ASSERT_TRUE(waitParked(probe.Proc().Pid(), 2)) << probe.Output();
  ASSERT_TRUE(probe.Proc().Kill(SIGTERM).has_value());
  ASSERT_TRUE(waitParked(probe.Proc().Pid(), 3)) << probe.Output();
  dir.touch("end");
  base::ExitStatus st = probe.Finish();
  EXPECT_EQ(st.Text(), "exit status 0");
  EXPECT_TRUE(probe.Output().starts_with("close 1\n")) << probe.Output();
  EXPECT_EQ(probe.Output().find("late"), std::string::npos) << probe.Output();
}

}  // namespace
}  // namespace vmkiln::cleanup
