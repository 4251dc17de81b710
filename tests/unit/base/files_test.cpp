// Whole-file reads: sizes around the first page and each growth of the buffer read into, and the
// limit, met exactly or passed by one byte.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/files.h"
#include "base/temp_dir.h"

namespace vmkiln::base {
namespace {

TEST(Files, ReadFileReturnsEveryByteUpToItsLimitAndRefusesOneMore) {
  auto dir = TempDir::Make("vmkiln-files-test");
  ASSERT_TRUE(dir);
  const std::string path = dir->Path() + "/f";
  for (size_t size : {0, 1, 4095, 4096, 4097, 8192, 70001}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(WriteFile(path, data));

    auto whole = ReadFile(path);
    ASSERT_TRUE(whole) << whole.error().Text();
    EXPECT_EQ(*whole, data);
    auto exact = ReadRegularFile(path, size);
    ASSERT_TRUE(exact) << exact.error().Text();
    EXPECT_EQ(*exact, data);
    if (size == 0) continue;
    auto over = ReadFile(path, size - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Text(), "read " + path + ": file too large");
    EXPECT_EQ(over.error().Code(), EFBIG);
  }
}

TEST(Files, AnEndlessStreamIsCutAfterItsLimit) {
  auto zeros = ReadFile("/dev/zero", 100000);
  ASSERT_FALSE(zeros);
  EXPECT_EQ(zeros.error().Text(), "read /dev/zero: file too large");
}

}  // namespace
}  // namespace vmkiln::base
