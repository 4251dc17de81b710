// The built launcher as an administrator runs it: command-line handling.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "base/fd.h"
#include "base/process.h"

namespace vmkiln {
namespace {

// Starts the built binary with given arguments and checks its exit status and the exact text on
// each output stream. runVmkiln connects both streams to pipes, reads them to the end through
// drain, then waits for the process and returns a RunResult. The tests check a missing argument,
// surplus arguments and definitions that fail to load.
struct RunResult {
  std::string out, err;
  base::ExitStatus status;
};

// Returns at end of file, which a pipe reports once all its write ends are closed. An interrupted
// read is retried; another error ends the loop and keeps what was read so far.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return s;
    s.append(buf, static_cast<size_t>(n));
  }
}

RunResult runVmkiln(std::vector<std::string> args) {
  int o[2], e[2];
  EXPECT_EQ(pipe2(o, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(e, O_CLOEXEC), 0);
  base::Fd outR(o[0]), outW(o[1]), errR(e[0]), errW(e[1]);
  base::ProcessSpec launch;
  launch.program = VMKILN_BINARY;
  launch.args = std::move(args);
  launch.stdoutFd = outW.Get();
  launch.stderrFd = errW.Get();
  auto p = base::Process::Start(launch);
  // The parent's write ends have to go before draining, or the reads below would wait forever for
  // an end of file.
  outW.Close();
  errW.Close();
  RunResult r;
  if (!p) {
    ADD_FAILURE() << p.error().Text();
    return r;
  }
  // Both pipes are emptied at the same time: a child blocked on a full stderr pipe would never
  // close stdout. The join comes before r.err is used.
  std::thread t([&] { r.err = drain(errR.Get()); });
  r.out = drain(outR.Get());
  t.join();
  auto st = (*p)->Wait();
  EXPECT_TRUE(st.has_value());
  if (st) r.status = *st;
  return r;
}

TEST(Cli, NoArgumentIsAUsageError) {
  RunResult r = runVmkiln({});
  EXPECT_EQ(r.status.Text(), "exit status 2");
  EXPECT_EQ(r.err, "usage: vmkiln config.yml\n");
  EXPECT_EQ(r.out, "");
}

TEST(Cli, OnlyTheFirstArgumentIsUsed) {
  const std::regex stamped("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ([^\n]+)\n");
  std::string firstText;
  for (const auto& args : {std::vector<std::string>{"/nonexistent/web.yml"},
                           std::vector<std::string>{"/nonexistent/web.yml", "/nonexistent/other.yml", "-x"}}) {
    RunResult r = runVmkiln(args);
    EXPECT_EQ(r.status.Text(), "exit status 1");
    EXPECT_EQ(r.out, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, stamped)) << r.err;  // one fatal line, nothing else
    // The first run sets the expected message without its time stamp, which may differ between
    // runs.
    if (firstText.empty())
      firstText = m[1];
    else
      EXPECT_EQ(m[1], firstText);
  }
}

// A definition that fails to load: one stamped fatal line with the loader's message, status 1,
// nothing else written and nothing prepared.
TEST(Cli, DefinitionThatFailsToLoadIsOneFatalLine) {
  const std::string dir = "/tmp/vmkiln-cli-" + std::to_string(getpid());
  ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
  struct Case {
    // The file name counts too: ".yml" has nothing before its extension and yields the empty-name
    // message.
    std::string file, content, message;
  } cases[] = {
      {"empty.yml", "", "EOF"},
      {"comments.yml", "# nothing here\n\n", "EOF"},
      {".yml", "ram: 2G\n", "vm: name is empty"},
      {"typo.yml", "drives:\n  - file: a.img\n    formt: raw\n",
       "yaml: unmarshal errors:\n  line 3: field formt not found in type vm.Drive"},
      {"route.yml",
       "nics:\n  - network:\n      routes:\n        - to: 0.0.0.0/0\n          gateway: 192.0.2.1\n",
       "yaml: unmarshal errors:\n  line 5: field gateway not found in type vm.Route"},
      {"backup.yml", "backup-config: hooks.conf\n", "vm: backups enabled and healthchecks ping url not set"},
  };
  const std::regex stamp("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir + "/" + c.file;
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(c.content.c_str(), f);
    fclose(f);
    RunResult r = runVmkiln({path});
    EXPECT_EQ(r.status.Text(), "exit status 1");
    EXPECT_EQ(r.out, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, stamp)) << r.err;
    // The suffix is all that follows the stamp, so messages with line breaks of their own are
    // compared whole.
    EXPECT_EQ(m.suffix().str(), c.message + "\n");
  }
  ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
}  // namespace vmkiln
