/*
 * Offers one value to a new channel and checks an errno error's text.
 */
#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/error.h"

TEST(Smoke, Builds) {
  vmkiln::base::Channel<int> ch(1);
  EXPECT_TRUE(ch.offer(1));
  EXPECT_EQ(vmkiln::base::Error::sys("open", "/x", ENOENT).text(), "open /x: no such file or directory");
}
