// Building images: with the real genisoimage, read back with isoinfo; with a fake tool first on
// PATH for the arguments it gets and the ends the real one does not give on demand. Every test
// stages in a directory of its own, so that any staging directory left behind shows.

#include "genisoimage/genisoimage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/signals.h"
#include "support/child.h"
#include "support/iso.h"

namespace vmkiln::genisoimage {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> fixedArgs(const std::string& out, const std::string& volid) {
  return {"-input-charset", "utf-8", "-output", out, "-volid", volid, "-joliet", "-rock"};
}

// Sets an environment variable for the life of the object (the environment is process-wide; the
// tests of this binary run one at a time).
class ScopedEnv {
 public:
  ScopedEnv(std::string variable, const std::string& value) : name(std::move(variable)) {
    if (const char* v = ::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name;
  std::optional<std::string> old;
};

// The byte i of the fake tool's flood is this alphabet's character i % 61.
std::string flood(size_t n) {
  static const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXY";
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = alphabet[i % alphabet.size()];
  return s;
}

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> items;
  size_t at = 0;
  for (size_t nul; (nul = s.find('\0', at)) != std::string::npos; at = nul + 1) items.push_back(s.substr(at, nul - at));
  return items;
}

class GenisoimageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vkgeniso.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    tmp = root + "/tmp";
    fs::create_directory(tmp);
  }
  void TearDown() override { fs::remove_all(root); }

  // Puts a directory holding "genisoimage", a link to the fake tool, first on PATH; the tool
  // records how it was run in record().
  void useFake() {
    const std::string bin = root + "/bin";
    fs::create_directory(bin);
    fs::create_symlink(std::string(VMKILN_FIXTURES_BIN) + "/fake_genisoimage", bin + "/genisoimage");
    path.emplace("PATH", bin + ":" + (::getenv("PATH") ? ::getenv("PATH") : ""));
    fakeRecord.emplace("FAKE_GENISOIMAGE_RECORD", recordFile());
  }
  std::string recordFile() const { return root + "/record"; }
  // Working directory, its mode, standard input, then the arguments; empty when the tool never ran.
  std::vector<std::string> record() const { return splitNul(test::ReadFile(recordFile())); }

  // Run's error text, or "(success)", staging in `tmp`.
  std::string build(const std::string& volid, const std::string& out, const Files& files) const {
    const auto st = genisoimage::Run(volid, out, files, tmp);
    return st ? "(success)" : st.error().Text();
  }

  // What a call left in `tmp` under the staging directory's prefix.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("genisoimage")) names.push_back(e.path().filename());
    return names;
  }

  std::string root, tmp;
  std::optional<ScopedEnv> path, fakeRecord;
};

using test::IsoInfo;

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(GenisoimageTest, RealToolImageHoldsEveryEntryByteForByte) {
  if (!base::LookPath("genisoimage") || !base::LookPath("isoinfo"))
    GTEST_SKIP() << "genisoimage and isoinfo are needed (Debian package genisoimage)";

  std::string binary;
  for (int round = 0; round < 2; ++round)
    for (int b = 0; b < 256; ++b) binary += static_cast<char>(b);
  // Many of the image's 2 KiB blocks long, and not a multiple of them.
  std::string large(300001, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);

  const Files want{
      {"meta-data", "instance-id: web\nlocal-hostname: web\n"},
      {"network-config", "version: 2\nethernets: {}\n"},
      {"user-data", "#cloud-config\nruncmd:\n  - [echo, hello]\n"},
      {"vendor-data", large},
      {"blob", binary},
      {"empty", ""},
  };
  const std::string out = root + "/seed.iso";
  ASSERT_EQ(build("CIDATA", out, want), "(success)");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  const std::string info = IsoInfo({"-d", "-i", out});
  EXPECT_NE(info.find("\nVolume id: CIDATA\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Joliet"), std::string::npos) << info;
  EXPECT_NE(info.find("Rock Ridge"), std::string::npos) << info;

  std::vector<std::string> names;
  for (const auto& [name, data] : want) names.push_back("/" + name);
  EXPECT_EQ(sortedLines(IsoInfo({"-R", "-f", "-i", out})), names);
  EXPECT_EQ(sortedLines(IsoInfo({"-J", "-f", "-i", out})), names);
  for (const auto& [name, data] : want)
    EXPECT_TRUE(IsoInfo({"-R", "-x", "/" + name, "-i", out}) == data) << name << " differs in the image";
}

TEST_F(GenisoimageTest, ToolGetsSortedEntriesInTheStagingDirectory) {
  useFake();
  struct Case {
    std::string volid, out;
    Files files;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases{
      {"CIDATA", "/tmp/vmkiln1234/cloud-init.iso", {}, {}},
      {"CIDATA",
       "/tmp/vmkiln1234/cloud-init.iso",
       {{"vendor-data", "v"}, {"user-data", "u"}, {"network-config", "n"}, {"meta-data", "m"}},
       {"meta-data", "network-config", "user-data", "vendor-data"}},
      // Byte order: upper case before lower case, UTF-8 after ASCII. Blanks and shell characters
      // reach the tool as they are.
      {"MY VOL $HOME",
       "/no such dir/o *.iso",
       {{"b", ""}, {"\xc3\xa9", ""}, {"a", ""}, {"Z", ""}, {"B c", ""}},
       {"B c", "Z", "a", "b", "\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volid + " " + ::testing::PrintToString(c.names));
    fs::remove(recordFile());
    ASSERT_EQ(build(c.volid, c.out, c.files), "(success)");
    const auto rec = record();
    ASSERT_GE(rec.size(), 3u);
    const std::string& cwd = rec[0];
    EXPECT_TRUE(cwd.starts_with(tmp + "/genisoimage")) << cwd;
    const std::string digits = cwd.substr(std::min(cwd.size(), tmp.size() + 12));
    EXPECT_TRUE(!digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit)) << cwd;
    EXPECT_EQ(rec[1], "700");
    EXPECT_EQ(rec[2], "/dev/null");
    std::vector<std::string> args = fixedArgs(c.out, c.volid);
    args.insert(args.end(), c.names.begin(), c.names.end());
    EXPECT_EQ(std::vector<std::string>(rec.begin() + 3, rec.end()), args);
    EXPECT_FALSE(fs::exists(cwd));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(GenisoimageTest, FailedToolGivesItsStatusAndStandardError) {
  useFake();
  constexpr size_t kKiB = 1024;
  const auto clipped = [](size_t n) {
    const std::string s = flood(n);
    return s.substr(0, 32 * kKiB) + "\n[... " + std::to_string(n - 64 * kKiB) + " bytes left out ...]\n" +
           s.substr(n - 32 * kKiB);
  };
  struct Case {
    std::string end, stderrText, floodBytes, want;
  };
  const std::vector<Case> cases{
      {"exit=2", "genisoimage: Unknown option -x\n", "", "genisoimage: failed to run: 2\ngenisoimage: Unknown option -x\n"},
      {"exit=3", "", "", "genisoimage: failed to run: 3\n"},
      {"signal=" + std::to_string(SIGTERM), "dying\n", "", "genisoimage: failed to run: -1\ndying\n"},
      {"signal=" + std::to_string(SIGKILL), "", "", "genisoimage: failed to run: -1\n"},
      // Standard error up to 64 KiB is kept whole; beyond, its ends with a note. A megabyte of
      // standard output comes first each time: both pipes must be read at once.
      {"exit=1", "", std::to_string(64 * kKiB), "genisoimage: failed to run: 1\n" + flood(64 * kKiB)},
      {"exit=1", "", std::to_string(64 * kKiB + 1), "genisoimage: failed to run: 1\n" + clipped(64 * kKiB + 1)},
      {"exit=1", "", std::to_string(3 * kKiB * kKiB + 7), "genisoimage: failed to run: 1\n" + clipped(3 * kKiB * kKiB + 7)},
      // A successful tool's output, however large, is not an error.
      {"exit=0", "warning\n", std::to_string(kKiB * kKiB), "(success)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end + " flood " + c.floodBytes);
    ScopedEnv end("FAKE_GENISOIMAGE_END", c.end);
    ScopedEnv text("FAKE_GENISOIMAGE_STDERR", c.stderrText);
    ScopedEnv floodEnv("FAKE_GENISOIMAGE_FLOOD", c.floodBytes);
    const std::string got = build("CIDATA", root + "/seed.iso", {{"meta-data", "m"}});
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want) << got.substr(0, 200);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(GenisoimageTest, FailuresBeforeTheToolLeaveNothingBehind) {
  useFake();
  const std::string out = root + "/seed.iso";
  struct Case {
    std::string out;
    Files files;
    std::string want;
  };
  const std::vector<Case> cases{
      {"seed.iso", {{"a", "x"}}, "genisoimage: output path \"seed.iso\" is not absolute"},
      {"", {}, "genisoimage: output path \"\" is not absolute"},
      {out, {{"a", ""}, {"../escape", "x"}}, "genisoimage: invalid file name \"../escape\""},
      {out, {{"sub/file", "x"}}, "genisoimage: invalid file name \"sub/file\""},
      {out, {{"-quiet", "x"}}, "genisoimage: invalid file name \"-quiet\""},
      {out, {{"", "x"}}, "genisoimage: invalid file name \"\""},
      {out, {{"..", "x"}}, "genisoimage: invalid file name \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(build("CIDATA", c.out, c.files), c.want);
    EXPECT_EQ(record(), std::vector<std::string>{}) << "the tool ran";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root + "/escape"));
    EXPECT_FALSE(fs::exists(out));
  }

  // No tool on PATH: the start error as it is.
  {
    ScopedEnv emptyPath("PATH", root + "/nothing-here");
    EXPECT_EQ(build("CIDATA", out, {{"a", "x"}}),
              "exec: \"genisoimage\": executable file not found in $PATH");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }

  // No directory to stage in: the error of making the staging directory.
  const auto st = genisoimage::Run("CIDATA", out, {{"a", "x"}}, root + "/gone");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("mkdir " + root + "/gone/genisoimage")) << st.error().Text();
  EXPECT_TRUE(st.error().HasErrno(ENOENT));
  EXPECT_EQ(record(), std::vector<std::string>{});
}

// A stop signal (SIGUSR2 here, blocked as the launcher blocks its own) cuts the build short: asked
// before the tool starts, no tool runs; asked while it runs, the tool and the child it started are
// killed at once, well before the minute the tool would take. Either way the call fails with the
// cancelled error, the signal has been taken and nothing is left staged.
TEST_F(GenisoimageTest, StopSignalCutsTheBuildShort) {
  struct Case {
    std::string what;
    bool before;  // the signal waits before the call; otherwise the tool sends it
  };
  const Case cases[] = {{"asked before the tool starts", true}, {"asked while the tool runs", false}};
  sigset_t usr2, old;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &old), 0);
  const std::string bin = root + "/bin", childFile = root + "/child.pid";
  fs::create_directory(bin);
  std::ofstream(bin + "/genisoimage") << "#!/bin/sh\n"
                                      << "sleep 60 &\n"
                                      << "echo $! >" << childFile << "\n"
                                      << "kill -USR2 $PPID\n"
                                      << "wait\n";
  fs::permissions(bin + "/genisoimage", fs::perms::owner_all);
  ScopedEnv onPath("PATH", bin + ":" + (::getenv("PATH") ? ::getenv("PATH") : ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(childFile);
    base::signals::StopSignals stop(usr2);
    ASSERT_GE(stop.Descriptor(), 0);
    if (c.before) {
      ASSERT_EQ(::raise(SIGUSR2), 0);
    }
    const auto st = genisoimage::Run("CIDATA", root + "/seed.iso", {{"user-data", "#cloud-config\n"}}, tmp, &stop);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "genisoimage: interrupted");
    EXPECT_TRUE(base::Cancelled(st.error()));
    EXPECT_EQ(stop.Signal(), std::optional(SIGUSR2));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    const std::string child = test::ReadFile(childFile);
    EXPECT_EQ(child.empty(), c.before) << "whether the tool ran";
    if (child.empty()) continue;
    // Killed, it ends within moments (it may still be on its way out when the call returns): gone,
    // or a zombie left to whoever reaps orphans here. Unkilled, it would run for a minute.
    const std::string statFile = "/proc/" + std::to_string(std::stoi(child)) + "/stat";
    const auto until = std::chrono::steady_clock::now() + test::kDeadline;
    std::string stat = test::ReadFile(statFile);
    while (!stat.empty() && stat.find(") Z ") == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stat = test::ReadFile(statFile);
    }
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  }
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGUSR2));
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

}  // namespace
}  // namespace vmkiln::genisoimage
