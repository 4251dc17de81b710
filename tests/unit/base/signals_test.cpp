// The launcher's signals while they are blocked: taken without waiting, read from a descriptor, or
// given their unserved action.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/signals.h"
#include "support/child.h"

namespace vmkiln::base::signals {
namespace {

constexpr int kBlocked[] = {SIGUSR1, SIGUSR2};

// Blocked before gtest starts any thread, so that every thread of this binary has them blocked and
// a signal sent here waits to be taken.
const bool blocked = [] {
  const sigset_t set = SetOf(kBlocked);
  return ::sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
}();

// The blocked signals, none waiting when a test starts or ends.
struct Blocked {
  Blocked() { drain(); }
  ~Blocked() { drain(); }
  void drain() const {
    while (TakePending(set)) {
    }
  }
  const sigset_t set = SetOf(kBlocked);
};

TEST(Signals, BlockedSignalsAreTakenOnceWithoutWaiting) {
  ASSERT_TRUE(blocked);
  Blocked b;
  EXPECT_EQ(TakePending(b.set), std::nullopt);
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);  // the kernel keeps one while it waits
  const int usr1[] = {SIGUSR1};
  EXPECT_EQ(TakePending(SetOf(usr1)), std::nullopt);
  EXPECT_EQ(TakePending(b.set), SIGUSR2);
  EXPECT_EQ(TakePending(b.set), std::nullopt);
}

TEST(Signals, DescriptorReadsEachWaitingSignal) {
  Blocked b;
  auto fd = Open(b.set);
  ASSERT_TRUE(fd) << fd.error().Text();
  signalfd_siginfo si{};
  EXPECT_EQ(::read(fd->Get(), &si, sizeof si), -1);  // non-blocking: nothing yet
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  ASSERT_EQ(::read(fd->Get(), &si, sizeof si), static_cast<ssize_t>(sizeof si));
  EXPECT_EQ(si.ssi_signo, static_cast<uint32_t>(SIGUSR1));
}

// Unserved, a signal gets what its table entry says, a waiting one included: it ends the process
// by that signal, or it is dropped; a signal the process was started with ignored stays ignored.
TEST(Signals, UnservedSignalsGetTheActionOfTheirTableEntry) {
  struct Case {
    std::vector<std::string> args;
    int endedBy;  // 0: survives
  };
  const std::vector<std::string> launcherLike = {"2:end", "15:end", "1:end", "10:ignore"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> sent) {
    std::vector<std::string> args = std::move(head);
    args.insert(args.end(), launcherLike.begin(), launcherLike.end());
    args.push_back("--");
    args.insert(args.end(), sent.begin(), sent.end());
    return args;
  };
  const Case cases[] = {
      {with({}, {}), 0},
      {with({}, {"2"}), SIGINT},
      {with({}, {"10", "15"}), SIGTERM},
      {with({}, {"1"}), SIGHUP},
      {with({}, {"10"}), 0},
      {with({"ignore-hup"}, {"1"}), 0},
      // The action comes from the entry, not from the signal.
      {{"12:ignore", "--", "12"}, 0},
      {{"10:end", "--", "10"}, SIGUSR1},
  };
  for (const auto& c : cases) {
    std::string trace = "probe";
    for (const auto& a : c.args) trace += " " + a;
    SCOPED_TRACE(trace);
    test::Child probe(std::string(VMKILN_FIXTURES_BIN) + "/signal_probe", c.args);
    ASSERT_TRUE(probe.Started());
    ExitStatus st = probe.Finish();
    if (c.endedBy == 0) {
      EXPECT_EQ(st.Text(), "exit status 0");
      EXPECT_EQ(probe.Output(), "survived\n");
    } else {
      EXPECT_TRUE(st.signaled) << st.Text();
      EXPECT_EQ(st.signal, c.endedBy) << st.Text();
      EXPECT_EQ(probe.Output(), "");
    }
  }
}

}  // namespace
}  // namespace vmkiln::base::signals
