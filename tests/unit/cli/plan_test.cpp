// The shell line of a plan: whatever the words, a shell reads them back as they were.

#include "cli/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "support/child.h"

namespace vmkiln::cli {
namespace {

TEST(ShellLine, AShellReadsTheWordsBack) {
  const std::vector<std::string> words = {
      "plain", "unix:/run/vmkiln/web/qmp.sock,server,nowait", "", "two words", "it's", "'", "\"$HOME\" `id` $(id)",
      "a\\b", "*", "~", "#x", "line\nfeed", "tab\there", "semi;colon&", "h\xc3\xa9llo", "-",
  };
  EXPECT_EQ(ShellLine({"qemu-system-x86_64", "-name", "web"}), "qemu-system-x86_64 -name web");
  EXPECT_EQ(ShellLine({"it's"}), "'it'\\''s'");
  base::ProcessSpec sh;
  sh.program = "/bin/sh";
  sh.args = {"-c", "for w in " + ShellLine(words) + "; do printf '[%s]' \"$w\"; done"};
  std::string want;
  for (const auto& w : words) want += "[" + w + "]";
  EXPECT_EQ(test::RunOutput(sh), want);
}

}  // namespace
}  // namespace vmkiln::cli
