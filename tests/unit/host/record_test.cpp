// The host record: saved and read back; a record of the older shape, one cut short, one of wrong
// types and one that cannot be read at all; and the temporary directory as its own resource.

#include "host/record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "base/temp_dir.h"
#include "definition/names.h"
#include "host/temp_directory.h"

// Records are written with designated initializers; g++ 12 still warns about the members left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vmkiln::host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class RecordTest : public testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make("vkrec");
    ASSERT_TRUE(d) << d.error().Text();
    dir = std::move(*d);
  }
  const std::string& rundir() const { return dir.Path(); }
  std::string recordPath() const { return definition::RecordPath(rundir()); }
  void write(const std::string& text) const { std::ofstream(recordPath()) << text; }
  HostRecord load() const {
    auto r = LoadRecord(rundir());
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r && *r) << "no record";
    return r && *r ? **r : HostRecord{};
  }

  base::TempDir dir;
};

TEST_F(RecordTest, SavedAndReadBack) {
  EXPECT_EQ(LoadRecord(rundir()).value(), std::nullopt) << "no file, no record";

  HostRecord r;
  r.launcher = 4242;
  r.qemu = RecordedProcess{4243, 987654321};
  r.resources["taps"] = {json{{"name", "qtap1f"}, {"bridge", "br0"}}, json{{"name", "qtap20"}, {"bridge", "br1"}}};
  r.resources["hosts"] = {"/etc/hosts.d/web-1"};
  r.resources["tmpdir"] = {"/tmp/vmkiln7"};
  EXPECT_FALSE(r.Empty());
  ASSERT_TRUE(SaveRecord(rundir(), r));
  EXPECT_EQ(load(), r);
  EXPECT_FALSE(fs::exists(recordPath() + ".new"));
  const json saved = json::parse(*base::ReadFile(recordPath()));
  EXPECT_EQ(saved["format"], HostRecord::kFormat);

  ASSERT_TRUE(RemoveRecord(rundir()));
  EXPECT_FALSE(fs::exists(recordPath()));
  EXPECT_TRUE(RemoveRecord(rundir())) << "a missing record counts as removed";

  EXPECT_TRUE(HostRecord{.launcher = 1}.Empty());
  EXPECT_TRUE((HostRecord{.launcher = 1, .resources = {{"taps", {}}}}).Empty());
}

TEST_F(RecordTest, ReadTolerantly) {
  struct Case {
    const char* what;
    std::string text;
    HostRecord want;
  };
  const Case cases[] = {
      {"the shape before the format number: tmpdir one text, every key required",
       R"({"launcher":12,"taps":[{"name":"qtap1","bridge":"br0"}],"hosts":["/h/web-1"],"tmpdir":"/tmp/vmkiln1",)"
       R"("qemu":{"pid":5,"start":9}})",
       {.launcher = 12,
        .qemu = RecordedProcess{5, 9},
        .resources = {{"taps", {json{{"name", "qtap1"}, {"bridge", "br0"}}}},
                      {"hosts", {"/h/web-1"}},
                      {"tmpdir", {"/tmp/vmkiln1"}}}}},
      {"the older shape with nothing made", R"({"launcher":12,"taps":[],"hosts":[],"tmpdir":""})", {.launcher = 12}},
      {"keys missing mean none", R"({"tmpdir":["/tmp/vmkiln2"]})", {.resources = {{"tmpdir", {"/tmp/vmkiln2"}}}}},
      {"an empty object", "{}", {}},
      {"unknown keys and a later format", R"({"format":9,"launcher":3,"colour":"red","qemu":{"pid":4,"start":5,"x":1}})",
       {.launcher = 3, .qemu = RecordedProcess{4, 5}, .resources = {{"colour", {"red"}}}}},
      {"values of the wrong type mean none",
       R"({"launcher":"12","qemu":[4,5],"taps":null,"hosts":[null,"",7]})", {.resources = {{"hosts", {7}}}}},
      {"a QEMU without its start time is none", R"({"launcher":1,"qemu":{"pid":4}})", {.launcher = 1}},
      {"numbers out of range are none", R"({"launcher":99999999999,"qemu":{"pid":-1,"start":-5}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.text);
    EXPECT_EQ(load(), c.want);
  }
}

TEST_F(RecordTest, UnreadableRecordIsAnErrorAndIsSetAside) {
  for (const std::string text : {"{\"launcher\": 1", "[1, 2]", "", "null", "\"text\"", "\xff\xfe{}"}) {
    SCOPED_TRACE(text);
    write(text);
    auto r = LoadRecord(rundir());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("vm: record " + recordPath() + ": ")) << r.error().Text();
    auto aside = SetRecordAside(rundir());
    ASSERT_TRUE(aside) << aside.error().Text();
    EXPECT_EQ(*aside, recordPath() + ".unreadable");
    EXPECT_FALSE(fs::exists(recordPath()));
    EXPECT_EQ(*base::ReadFile(*aside), text);
    EXPECT_EQ(LoadRecord(rundir()).value(), std::nullopt);
  }
}

TEST_F(RecordTest, TheRunningProcessAsARecordNamesIt) {
  auto self = ProcessNow(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(ProcessNow(::getpid()), self) << "the start time does not change";
  EXPECT_EQ(ProcessNow(0), std::nullopt);
  EXPECT_EQ(ProcessNow(-1), std::nullopt);
}

TEST(TempDirectoryResource, RecordedAsItIsMadeAndReclaimedFromARecord) {
  std::string seen;
  std::string path;
  {
    TempDirectory dir;
    EXPECT_FALSE(dir.Held());
    ASSERT_TRUE(dir.Make([&] {
      seen = fs::is_directory(dir.Path()) ? dir.Entry().get<std::string>() : "not there yet";
      return base::Status{};
    }));
    path = dir.Path();
    EXPECT_EQ(seen, path) << "recorded once it exists, before anything is put in it";
    EXPECT_EQ(fs::path(path).filename().string().rfind(definition::kTempDirPrefix, 0), 0u);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(path)) << "the directory goes with its owner";

  // One a killed launcher left, with something inside.
  auto left = base::TempDir::Make("vkrecl");
  ASSERT_TRUE(left);
  std::ofstream(left->Path() + "/cloud-init.iso") << "x";
  const std::string leftPath = left->Path();
  left->Disown();
  Reclaimed r = TempDirectory::Reclaim(leftPath);
  EXPECT_EQ(r.what, "temporary directory " + leftPath);
  EXPECT_TRUE(r.removed);
  EXPECT_FALSE(fs::exists(leftPath));
  EXPECT_EQ(TempDirectory::Reclaim(leftPath).what, "") << "nothing there: nothing to say";
  EXPECT_EQ(TempDirectory::Reclaim(json::object()).what, "");
}

}  // namespace
}  // namespace vmkiln::host
