// Starting real programs: lookup, arguments, environment, directory, process group, streams,
// signal state, exit texts and killing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/fd.h"
#include "base/process.h"
#include "support/child.h"

namespace vmkiln::base {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory and removes it with all it holds when the scope ends, also when a failed
// ASSERT returns from the test early.
struct TempDir {
  TempDir() {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/vkp.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// An EXPECT cannot stop the calling test, so a failed start is recorded here and comes back as
// null; callers check the pointer before they use it.
std::shared_ptr<Process> start(ProcessSpec launch) {
  auto p = Process::Start(launch);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
  return p ? *p : nullptr;
}

ProcessSpec specOf(std::string program, std::vector<std::string> args = {}) {
  ProcessSpec s;
  s.program = std::move(program);
  s.args = std::move(args);
  return s;
}

// The line of /proc/PID/status (or of a text in that form) that starts with `key`.
std::string statusField(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  // rfind at position 0 matches only the start of a line, and the colon keeps a key from matching
  // a longer field name. For "SigBlk" the value starts at 6 + 2 = 8, past the name, the colon and
  // the tab.
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 2);
  return "";
}

TEST(LookPath, FindsTheFirstExecutableFileInPath) {
  TempDir t;
  const std::string a = t.path + "/a", b = t.path + "/b", c = t.path + "/c";
  for (const auto& d : {a, b, c}) fs::create_directories(d);
  // A file made by ofstream gets no execute bits, so the lookup has to pass over it and go on to
  // the next directory.
  std::ofstream(a + "/prog") << "not executable\n";
  fs::create_directories(b + "/prog");  // a directory, even though it can be entered
  std::ofstream(c + "/prog") << "#!/bin/sh\n";
  fs::permissions(c + "/prog", fs::perms::owner_all);

  // Here a/prog fails for its mode and b/prog for being a directory, which leaves the third entry.
  EXPECT_EQ(LookPathIn("prog", a + ":" + b + ":" + c), c + "/prog");
  EXPECT_EQ(LookPathIn("prog", c + ":" + a), c + "/prog");
  EXPECT_EQ(LookPathIn("./prog", ""), "./prog");  // with a slash: used as written

  // Three ways to find nothing: no usable candidate, no entries at all, and an empty name, which
  // joined to c would be the directory itself. The error text is the same for each.
  for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
           {"prog", a + ":" + b}, {"prog", ""}, {"", c}}) {
    auto r = LookPathIn(name, path);
    ASSERT_FALSE(r.has_value()) << name << " in " << path;
    EXPECT_EQ(r.error().Text(), "exec: \"" + name + "\": executable file not found in $PATH");
  }
}

TEST(LookPath, AnEmptyEntryIsNeverTheWorkingDirectory) {
  TempDir t;
  // An executable prog lies in what becomes the working directory, so a lookup that read an empty
  // entry as "." would find it. The directory `other` stays empty and can give no hit of its own.
  std::ofstream(t.path + "/prog") << "#!/bin/sh\n";
  fs::permissions(t.path + "/prog", fs::perms::owner_all);
  const std::string other = t.path + "/other";
  fs::create_directories(other);
  const auto cwd = fs::current_path();
  fs::current_path(t.path);
  for (const std::string& path : std::vector<std::string>{"", ":", "::", ":" + other, other + ":", other + "::" + other}) {
    auto r = LookPathIn("prog", path);
    // The streamed message is evaluated only when the check fails, that is when r holds a path, so
    // *r is valid there.
    EXPECT_FALSE(r.has_value()) << "PATH=" << path << " found " << *r;
  }
  // An unset PATH is the same as an empty one.
  const char* saved = std::getenv("PATH");
  // Copied before unsetenv, after which the pointer from getenv may no longer be valid.
  const std::string keep = saved ? saved : "";
  ASSERT_EQ(unsetenv("PATH"), 0);
  // The result is held until PATH and the working directory are back: a failing ASSERT returns at
  // once and would leave later tests without them.
  auto unset = LookPath("prog");
  ASSERT_EQ(setenv("PATH", keep.c_str(), 1), 0);
  fs::current_path(cwd);
  ASSERT_FALSE(unset.has_value()) << *unset;
  EXPECT_EQ(unset.error().Text(), "exec: \"prog\": executable file not found in $PATH");
}

TEST(LookPath, UsesTheLaunchersPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->ends_with("/sh")) << *sh;

  auto p = Process::Start(specOf("vmkiln-no-such-program"));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "exec: \"vmkiln-no-such-program\": executable file not found in $PATH");
}

TEST(Process, PassesArgumentsEnvironmentAndDirectory) {
  // printf repeats its format for each argument left, so five arguments give five lines. The empty
  // one shows as [], and $HOME and * arrive as written because no shell expands them.
  EXPECT_EQ(test::RunOutput(specOf("printf", {"[%s]\\n", "a", "b c", "", "$HOME", "*"})),
            "[a]\n[b c]\n[]\n[$HOME]\n[*]\n");

  ProcessSpec env = specOf("env");
  env.env = std::vector<std::string>{"A=1", "B=two words"};
  EXPECT_EQ(test::RunOutput(env), "A=1\nB=two words\n");
  // An empty list is not the same as no list: the child gets no variables at all, and the program
  // is still found.
  env.env = std::vector<std::string>{};
  EXPECT_EQ(test::RunOutput(env), "");

  // Without env, the launcher's environment is inherited.
  EXPECT_NE(test::RunOutput(specOf("env")).find("PATH="), std::string::npos);

  TempDir t;
  ProcessSpec pwd = specOf("pwd");
  pwd.dir = t.path;
  EXPECT_EQ(test::RunOutput(pwd), t.path + "\n");

  // A directory that cannot be entered is an error of Start itself, with its errno, not an exit
  // status of the child.
  pwd.dir = t.path + "/missing";
  auto p = Process::Start(pwd);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().HasErrno(ENOENT)) << p.error().Text();
}

TEST(Process, StandardStreams) {
  // stdin is the null device unless a descriptor is given.
  EXPECT_EQ(test::RunOutput(specOf("readlink", {"/proc/self/fd/0"})), "/dev/null\n");

  int in[2], err[2];
  // Close-on-exec matters here: if the child also held the write end of its own stdin, cat would
  // never see the end of input.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  Fd inR(in[0]), inW(in[1]), errR(err[0]), errW(err[1]);
  ASSERT_EQ(write(inW.Get(), "hello\n", 6), 6);
  // With the last write end closed, cat ends after the six bytes already in the pipe.
  inW.Close();
  ProcessSpec s = specOf("sh", {"-c", "cat; echo oops >&2"});
  s.stdinFd = inR.Get();
  s.stderrFd = errW.Get();
  ExitStatus st;
  EXPECT_EQ(test::RunOutput(s, &st), "hello\n");
  // Without this process's copy of the write end, a child that wrote nothing makes the read return
  // 0 instead of blocking.
  errW.Close();
  char buf[64] = {};
  EXPECT_EQ(read(errR.Get(), buf, sizeof buf - 1), 5);
  EXPECT_STREQ(buf, "oops\n");
  EXPECT_TRUE(st.Success());
}

TEST(Process, ChildLeavesTheLaunchersDescriptorsBehind) {
  // Another child alive meanwhile: its process descriptor must not leak either.
  auto sleeper = start(specOf("sleep", {"60"}));
  ASSERT_TRUE(sleeper);

  // Descriptors this test binary inherited without close-on-exec are not the launcher's doing.
  std::set<std::string> inherited{"0", "1", "2"};
  // Only descriptors without close-on-exec may show up in the child, so only those join the
  // allowed set. One that is already closed gives -1 and is skipped.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const std::string name = e.path().filename();
    int fd = std::atoi(name.c_str());
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inherited.insert(name);
  }
  ProcessSpec s = specOf(std::string(VMKILN_FIXTURES_BIN) + "/list_fds");
  std::istringstream out(test::RunOutput(s));
  std::string fd;
  int count = 0;
  while (std::getline(out, fd)) {
    ++count;
    EXPECT_TRUE(inherited.contains(fd)) << "descriptor " << fd << " leaked into the child";
  }
  // Output with no lines would pass the loop unchecked; the three standard streams have to be
  // there at least.
  EXPECT_GE(count, 3);

  EXPECT_TRUE(sleeper->Kill(SIGKILL).has_value());
  EXPECT_TRUE(sleeper->Wait().has_value());
}

TEST(Process, ChildStartsWithEmptyMaskAndDefaultActions) {
  // The launcher (this binary, see signals_test) blocks its signals in every thread; make it
  // ignore one as well.
  std::ifstream self("/proc/self/status");
  std::string own((std::istreambuf_iterator<char>(self)), {});
  // With nothing blocked here, an empty mask in the child would prove nothing.
  ASSERT_NE(statusField(own, "SigBlk"), "0000000000000000");
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  // Exec resets handlers to the default but keeps ignored signals ignored, so an ignored one shows
  // whether the launch resets it.
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &old), 0);

  const std::string child = test::RunOutput(specOf("cat", {"/proc/self/status"}));
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(statusField(child, "SigBlk"), "0000000000000000");
  // Signals 32 and 33 are glibc's own (thread cancellation, set*id); its posix_spawn leaves them
  // ignored, and a program linked with glibc installs its handlers for them itself.
  const unsigned long long ignored = std::stoull(statusField(child, "SigIgn"), nullptr, 16);
  // Signal n is bit n - 1 of the mask, so 32 and 33 together are 0x180000000. SIGPIPE, 13, would
  // show as 0x1000 and fail the check.
  const unsigned long long glibcInternal = (1ULL << (32 - 1)) | (1ULL << (33 - 1));
  EXPECT_EQ(ignored & ~glibcInternal, 0u) << statusField(child, "SigIgn");
}

TEST(Process, OwnProcessGroup) {
  ProcessSpec s = specOf("sleep", {"60"});
  // start takes its spec by value, so setting ownProcessGroup afterwards affects only the second
  // process.
  auto shared = start(s);
  s.ownProcessGroup = true;
  auto own = start(s);
  ASSERT_TRUE(shared && own);
  // The leader of a group has the group's number as its pid; the other child stays in the group of
  // this test.
  EXPECT_EQ(getpgid(own->Pid()), own->Pid());
  EXPECT_EQ(getpgid(shared->Pid()), getpgrp());
  EXPECT_TRUE(own->Kill(SIGKILL).has_value());
  EXPECT_TRUE(shared->Kill(SIGKILL).has_value());
  own->Wait();
  shared->Wait();
}

TEST(Process, ExitTexts) {
  struct Case {
    std::vector<std::string> args;
    int killWith;
    std::string text;
    bool success;
  };
  // With exec, sleep takes over the shell's pid, so the signal reaches the process being waited
  // for and no sleep is left behind. It may arrive before the exec, and the end is the same. A
  // killWith of 0 sends nothing.
  const Case cases[] = {
      {{"-c", "exit 0"}, 0, "exit status 0", true},
      {{"-c", "exit 3"}, 0, "exit status 3", false},
      {{"-c", "exec sleep 60"}, SIGKILL, "signal: killed", false},
      {{"-c", "exec sleep 60"}, SIGTERM, "signal: terminated", false},
      {{"-c", "kill -INT $$"}, 0, "signal: interrupt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = start(specOf("sh", c.args));
    ASSERT_TRUE(p);
    if (c.killWith) {
      ASSERT_TRUE(p->Kill(c.killWith).has_value());
    }
    auto st = p->Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Text(), c.text);
    EXPECT_EQ(st->Success(), c.success);
    // A success converts to a status without error; any other end becomes an error with the same
    // text as the exit status.
    EXPECT_EQ(st->AsStatus().has_value(), c.success);
    if (!c.success) {
      EXPECT_EQ(st->AsStatus().error().Text(), c.text);
    }
  }
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGSEGV), "segmentation fault");
}

TEST(Process, KillAndWaitAfterTheEndAreHarmless) {
  auto p = start(specOf("sh", {"-c", "exit 4"}));
  ASSERT_TRUE(p);
  // Reaped stays empty until a Wait has collected the end, whether or not the child has already
  // finished.
  EXPECT_FALSE(p->Reaped().has_value());
  auto first = p->Wait();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text(), "exit status 4");
  ASSERT_TRUE(p->Reaped().has_value());
  EXPECT_EQ(p->Reaped()->Text(), "exit status 4");

  // Once the child is reaped, Kill still reports success, and a second Wait gives the stored
  // status again.
  EXPECT_TRUE(p->Kill(SIGKILL).has_value());
  EXPECT_TRUE(p->Kill(SIGTERM).has_value());
  auto again = p->Wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Text(), "exit status 4");
}

}  // namespace
}  // namespace vmkiln::base
