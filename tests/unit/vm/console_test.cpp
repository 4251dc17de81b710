// The console's keeping of the guest's output: the history a client gets first, the log rotated at
// its bound with one previous log, a reader that falls behind dropped, the input's one holder.

#include "vm/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "support/loop.h"

namespace vmkiln::vm {
namespace {

namespace fs = std::filesystem;

struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/vkconXXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(dir); }
  std::string dir;
};

std::string read(const std::string& path) { return base::ReadRegularFile(path, 1 << 24).value_or(""); }

TEST(Console, TheLogIsRotatedAtItsBoundAndAClientStartsWithTheHistory) {
  Scratch s;
  test::Loop loop;
  const std::string log = s.dir + "/guest/console.log", previous = log + ".1";
  Console c(loop.Executor(), log, previous, 65536);
  ASSERT_TRUE(c.Open());
  EXPECT_EQ(fs::status(s.dir + "/guest").permissions(), fs::perms(0750));
  // 200 KiB in lines: the log holds the last part, the previous one exactly the bound.
  std::string all;
  for (int i = 0; all.size() < 200 * 1024; ++i) {
    const std::string line = "line " + std::to_string(i) + std::string(70, '.') + "\r\n";
    all += line;
    c.Output(line);
  }
  EXPECT_EQ(fs::file_size(previous), 65536u);
  EXPECT_LE(fs::file_size(log), 65536u);
  EXPECT_EQ(read(previous) + read(log), all.substr(all.size() - fs::file_size(previous) - fs::file_size(log)));
  // A client attached now gets the last 64 KiB, then what comes.
  auto r = c.Attach(42);
  EXPECT_EQ(r->pending, all.substr(all.size() - Console::kHistory));
  r->pending.clear();
  c.Output("more\r\n");
  EXPECT_EQ(r->pending, "more\r\n");
  // A log left by an earlier run is appended to.
  Console again(loop.Executor(), log, previous, 65536);
  const auto before = fs::file_size(log);
  ASSERT_TRUE(again.Open());
  again.Output("next run\r\n");
  EXPECT_EQ(fs::file_size(log), before + 10);
}

TEST(Console, AReaderThatFallsBehindIsDroppedAndOneHolderTypes) {
  Scratch s;
  test::Loop loop;
  Console c(loop.Executor(), s.dir + "/console.log", s.dir + "/console.log.1", 1 << 20);
  ASSERT_TRUE(c.Open());
  auto slow = c.Attach(1), keen = c.Attach(2);
  const std::string block(64 * 1024, 'x');
  for (size_t sent = 0; sent <= Console::kBacklog; sent += block.size()) {
    c.Output(block);
    keen->pending.clear();  // it takes everything
  }
  EXPECT_TRUE(slow->dropped);
  EXPECT_TRUE(slow->pending.empty()) << "what it held is let go";
  EXPECT_FALSE(keen->dropped);

  // The input: its holder's typing goes to the guest, another's does not; taking it over tells the
  // one that held it.
  c.TakeInput(keen);
  c.Type(keen, "ls\r");
  c.Type(slow, "rm\r");
  EXPECT_EQ(c.TakeTyped(), "ls\r");
  keen->pending.clear();
  auto third = c.Attach(3);
  c.TakeInput(third);
  EXPECT_EQ(c.Holder(), third.get());
  EXPECT_THAT(keen->pending, testing::HasSubstr("[vmkiln: the console's input was taken over by pid 3]"));
  c.Type(keen, "ignored");
  EXPECT_EQ(c.TakeTyped(), "");
  c.Detach(third);
  EXPECT_EQ(c.Holder(), nullptr);
}

}  // namespace
}  // namespace vmkiln::vm
