// Lexical paths, %q quoting, error values and local times.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/local_time.h"
#include "base/paths.h"
#include "base/quote.h"

namespace vmkiln::base {
namespace {

// A path as written and what each function makes of it. Each function gets `in` itself, not the
// result of Clean, which matters for trailing slashes.
struct PathCase {
  const char* in;
  const char* clean;
  const char* dir;
  const char* base;
  const char* ext;
};

TEST(Paths, CleanDirBaseExt) {
  // Dir cuts after the last slash and cleans the rest, so "a/b/" gives "a/b", while Base drops
  // trailing slashes first and gives "b". Ext starts at the last dot of the last element: "a.b/c"
  // has none, and ".hidden" is all extension.
  const PathCase cases[] = {
      {"", ".", ".", ".", ""},
      {"/", "/", "/", "/", ""},
      {"//", "/", "/", "/", ""},
      {".", ".", ".", ".", "."},
      {"a/../..", "..", ".", "..", "."},
      {"../../a", "../../a", "../..", "a", ""},
      {"/../a", "/a", "/", "a", ""},
      {"a/b/", "a/b", "a/b", "b", ""},
      {"a.d/b//", "a.d/b", "a.d/b", "b", ""},
      {"./a//b/./c/", "a/b/c", "a/b/c", "c", ""},
      {"a/b/../../c", "c", ".", "c", ""},
      {"/etc/vms/web.yml", "/etc/vms/web.yml", "/etc/vms", "web.yml", ".yml"},
      {"x.tar.gz", "x.tar.gz", ".", "x.tar.gz", ".gz"},
      {"a/.hidden", "a/.hidden", "a", ".hidden", ".hidden"},
      {"a.b/c", "a.b/c", "a.b", "c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("path \"") + c.in + "\"");
    EXPECT_EQ(paths::Clean(c.in), c.clean);
    EXPECT_EQ(paths::Dir(c.in), c.dir);
    EXPECT_EQ(paths::Base(c.in), c.base);
    EXPECT_EQ(paths::Ext(c.in), c.ext);
  }
}

TEST(Paths, JoinAndRelativeToFile) {
  // Empty elements are left out and the joined path is cleaned: "/a" and "../b/" make "/a/../b/",
  // which becomes "/b". With nothing left to join the result is empty, not ".".
  EXPECT_EQ(paths::Join({"a", "", "b"}), "a/b");
  EXPECT_EQ(paths::Join({"", ""}), "");
  EXPECT_EQ(paths::Join({"/a", "../b/"}), "/b");
  EXPECT_EQ(paths::RelativeToFile("/etc/vms/web.yml", "disks/root.img"), "/etc/vms/disks/root.img");
  // The directory of a bare file name is ".", which cleaning drops again, so the result stays
  // relative.
  EXPECT_EQ(paths::RelativeToFile("web.yml", "../root.img"), "../root.img");
  EXPECT_EQ(paths::RelativeToFile("/etc/vms/web.yml", "/srv/root.img"), "/srv/root.img");
  // The forms a hosts directory takes.
  EXPECT_EQ(paths::RelativeToFile("/etc/vms/web.yml", "hosts"), "/etc/vms/hosts");
  EXPECT_EQ(paths::RelativeToFile("/etc/vms/web.yml", "../dnsmasq.d"), "/etc/dnsmasq.d");
  // An absolute path comes back as written, without cleaning, so its trailing slash stays.
  EXPECT_EQ(paths::RelativeToFile("/etc/vms/web.yml", "/var/lib/dns/"), "/var/lib/dns/");
  EXPECT_EQ(paths::RelativeToFile("web.yml", "hosts"), "hosts");
}

TEST(Quote, EscapesLikeThePercentQForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},            // invalid byte
      {"\xe2\x82", R"("\xe2\x82")"},    // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},    // overlong form
      {"\xc2\x85", R"("\u0085")"},      // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero-width space
      {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      // Every character that is not graphic is escaped, invisible ones above all.
      {"a\xc2\xa0" "b", R"("a\u00a0b")"},       // no-break space
      {"\xe2\x80\x89\xe3\x80\x80", R"("\u2009\u3000")"},  // thin and ideographic spaces
      {"\xe2\x80\xa8", R"("\u2028")"},         // line separator
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen
      {"\xef\xbb\xbf", R"("\ufeff")"},         // byte-order mark
      {"\xcd\xb8", R"("\u0378")"},              // unassigned
      {"\xee\x80\x80", R"("\ue000")"},         // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      // Marks, other scripts and symbols stay as they are.
      {"e\xcc\x81 \xe6\x97\xa5\xe6\x9c\xac \xd9\xa3 \xe2\x82\xac", "\"e\xcc\x81 \xe6\x97\xa5\xe6\x9c\xac \xd9\xa3 \xe2\x82\xac\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(Error, WrapKeepsCauseAndErrno) {
  // An empty path adds nothing to the text: it reads "ioctl: " and the reason, where the open
  // below names its file between the two.
  const Error cause = Error::Sys("ioctl", "", EBUSY);
  const Error wrapped = Error::Wrap("netdev: qtap1", cause);
  EXPECT_EQ(wrapped.Text(), "netdev: qtap1: ioctl: device or resource busy");
  ASSERT_EQ(wrapped.Causes().size(), 1u);
  EXPECT_EQ(wrapped.Causes()[0].Text(), cause.Text());
  // The wrapping error was given no errno of its own; it is found through the cause.
  EXPECT_TRUE(wrapped.HasErrno(EBUSY));
  EXPECT_FALSE(wrapped.HasErrno(ENOENT));
  EXPECT_EQ(wrapped.Code(), EBUSY);
  EXPECT_EQ(Error::Sys("open", "/etc/vms/web.yml", ENOENT).Text(), "open /etc/vms/web.yml: no such file or directory");
}

TEST(Error, JoinKeepsEveryCause) {
  const Error a("first"), b = Error::WithErrno("second", EACCES);
  // Join takes its text as given and does not build it from the causes.
  const Error joined = Error::Join("first; second", {a, b});
  EXPECT_EQ(joined.Text(), "first; second");
  ASSERT_EQ(joined.Causes().size(), 2u);
  EXPECT_EQ(joined.Causes()[0].Text(), "first");
  EXPECT_EQ(joined.Causes()[1].Text(), "second");
  // The errno of a later cause is found, also through a wrapping.
  EXPECT_TRUE(joined.HasErrno(EACCES));
  // The first cause carries no errno, so the code comes from the second.
  EXPECT_EQ(joined.Code(), EACCES);
  EXPECT_TRUE(Error::Wrap("outer", joined).HasErrno(EACCES));
}

TEST(Error, ErrnoTextIsLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EBUSY), "device or resource busy");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

TEST(LocalTime, TheLogsAndTheListsFormsInTheLocalZone) {
  struct Case {
    const char* tz;  // POSIX zone rules: no zone database needed
    int64_t t;
    const char* format;
    const char* text;
  };
  // POSIX zone rules count hours west of UTC as positive: XYZ+5 puts time 0 at 19:00 the day
  // before, and XYZ-2 turns 05:46:40 into 07:46:40. An empty format gives an empty text.
  const Case cases[] = {
      // The fatal line's stamp, its blank included.
      {"UTC0", 1765000000, "%Y/%m/%d %H:%M:%S ", "2025/12/06 05:46:40 "},
      {"XYZ+5", 0, "%Y/%m/%d %H:%M:%S ", "1969/12/31 19:00:00 "},
      // The lists' times.
      {"UTC0", 1765000000, "%Y-%m-%d %H:%M:%S", "2025-12-06 05:46:40"},
      {"XYZ-2", 1765000000, "%Y-%m-%d %H:%M:%S", "2025-12-06 07:46:40"},
      {"UTC0", 1765000000, "", ""},
  };
  const char* was = std::getenv("TZ");
  // A copy, since setenv may invalidate the pointer from getenv. The optional keeps an unset TZ
  // apart from an empty one, which means UTC and not the system's zone.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  // After each change of TZ, tzset makes the C library read it again; localtime_r is not required
  // to do so.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.format);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(LocalTime(c.t, c.format), c.text);
  }
  // The environment belongs to the whole process, so the zone is put back for later tests. The
  // loop uses EXPECT, so a failed case still gets here.
  if (saved) ::setenv("TZ", saved->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace vmkiln::base
