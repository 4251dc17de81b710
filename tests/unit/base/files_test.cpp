// Whole-file reads: sizes around the first page and each growth of the buffer read into, and the
// limit, met exactly or passed by one byte. Replacing a file: links planted at its path or at its
// temporary are never followed, and a replace that fails leaves no temporary behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "base/files.h"
#include "base/temp_dir.h"

namespace vmkiln::base {
namespace {

// Exercises the file helpers on real files in a temporary directory made anew for each test that
// writes. Reads are compared byte for byte and tried with limits at and just below the size.
// Replacements are checked by what is left at the path, at its .new neighbour and at a link's
// target. Error texts are compared whole, so rewording them in the helpers breaks these tests.
TEST(Files, ReadFileReturnsEveryByteUpToItsLimitAndRefusesOneMore) {
  auto dir = TempDir::Make("vmkiln-files-test");
  ASSERT_TRUE(dir);
  const std::string path = dir->Path() + "/f";
  for (size_t size : {0, 1, 4095, 4096, 4097, 8192, 70001}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    // The period 23 does not divide the page size: byte 4096 is 'c', not 'a', since 4096 % 23 is
    // 2. A page lost or read twice therefore shows.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(WriteFile(path, data));

    auto whole = ReadFile(path);
    ASSERT_TRUE(whole) << whole.error().Text();
    EXPECT_EQ(*whole, data);
    auto exact = ReadRegularFile(path, size);
    ASSERT_TRUE(exact) << exact.error().Text();
    EXPECT_EQ(*exact, data);
    // For an empty file size - 1 would wrap round to the largest size_t and set no limit at all.
    if (size == 0) continue;
    auto over = ReadFile(path, size - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Text(), "read " + path + ": file too large");
    EXPECT_EQ(over.error().Code(), EFBIG);
  }
}

// The device never reports an end of file, so only counting the bytes read can stop this.
TEST(Files, AnEndlessStreamIsCutAfterItsLimit) {
  auto zeros = ReadFile("/dev/zero", 100000);
  ASSERT_FALSE(zeros);
  EXPECT_EQ(zeros.error().Text(), "read /dev/zero: file too large");
}

TEST(Files, ReplaceFileNeverFollowsALinkPlantedAtTheFileOrItsTemporary) {
  auto dir = TempDir::Make("vmkiln-files-test");
  ASSERT_TRUE(dir);
  const std::string path = dir->Path() + "/f", target = dir->Path() + "/target";
  for (const std::string& planted : {path, path + ".new"}) {
    SCOPED_TRACE(planted);
    // Written afresh each round, so a change made through the link in one round cannot hide in the
    // next.
    ASSERT_TRUE(WriteFile(target, "root's own\n"));
    ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
    ASSERT_TRUE(ReplaceFile(path, "new\n"));
    EXPECT_EQ(*ReadFile(target), "root's own\n");
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a surviving link and report the regular
    // file behind it.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(*ReadFile(path), "new\n");
    EXPECT_NE(::lstat((path + ".new").c_str(), &st), 0);
    // Leaves nothing at the path, so the second round replaces a file that does not exist yet.
    ASSERT_TRUE(RemoveFile(path));
  }
}

TEST(Files, AFailedReplaceRemovesItsTemporary) {
  auto dir = TempDir::Make("vmkiln-files-test");
  ASSERT_TRUE(dir);
  // fault sets up the failure, mend undoes it, and error is the full text expected.
  struct Case {
    std::string what;
    std::string path;
    std::function<void()> fault;
    std::function<void()> mend;
    std::string error;
  };
  const std::string busy = dir->Path() + "/busy", large = dir->Path() + "/large";
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const Case cases[] = {
      {"the rename: a directory at the path", busy,
       [&] { std::filesystem::create_directories(busy + "/inside"); }, [] {}, "rename " + busy + ".new " + busy + ": is a directory"},
      {"the write: a file size limit below the data's size", large,
       [&] {
         // Past the limit write(2) fails with EFBIG once SIGXFSZ is ignored.
         ::signal(SIGXFSZ, SIG_IGN);
         rlimit small = limit;
         // Only the soft limit drops, as a process may raise that again up to its hard limit. The
         // data is 21 bytes long, so it cannot fit in 4.
         small.rlim_cur = 4;
         ::setrlimit(RLIMIT_FSIZE, &small);
       },
       [&] {
         ::setrlimit(RLIMIT_FSIZE, &limit);
         ::signal(SIGXFSZ, SIG_DFL);
       },
       "write " + large + ".new: file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault();
    auto st = ReplaceFile(c.path, "more than four bytes\n");
    // Comes before the assertions, because a failing ASSERT returns and would leave the tiny limit
    // on the whole process.
    c.mend();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    // symlink_status does not follow links, so even a dangling one left there would count.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c.path + ".new")));
  }
}

}  // namespace
}  // namespace vmkiln::base
