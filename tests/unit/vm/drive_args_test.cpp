// The -drive option of one definition drive: validation order, path resolution, rendering.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "base/files.h"
#include "base/paths.h"
#include "definition/validate.h"
#include "vm/qemu_args.h"

// Records are written with designated initializers; g++ 12 still warns about the members left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vmkiln::vm {
namespace {

using namespace definition;

// What a start makes of the drive: the validation pass's first problem with it, else its option.
base::Result<std::vector<std::string>> qemuArgs(const Drive& drive, size_t id, const std::string& file,
                                                const base::Result<std::string>& cwd) {
  Definition def;
  def.drives = {drive};
  def.nics = {NIC{.tap = Tap{.bridge = "br0", .macAddress = "52:54:00:12:34:56"}}};
  for (const auto& p : Validate(def))
    if (p.where == "drive 1") return base::Fail(p.error);
  return DriveArgs(drive, id, file, cwd);
}

// Runs each test in a fresh working directory, so relative definition paths resolve somewhere
// known; "{cwd}" and "{parent}" in expected texts stand for it and its parent.
class DriveArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* old = getcwd(nullptr, 0);
    ASSERT_NE(old, nullptr);
    oldcwd = old;
    free(old);
    char tmpl[] = "/tmp/vmkdrvXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    cwd = tmpl;
    ASSERT_EQ(chdir(cwd.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(oldcwd.c_str()), 0);
    rmdir(cwd.c_str());
  }
  std::string expand(std::string s) const {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{cwd}", cwd},
                              {"{parent}", base::paths::Dir(cwd)}}) {
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    }
    return s;
  }
  std::string oldcwd, cwd;
};

struct RenderCase {
  const char* what;
  Drive drive;
  size_t id;
  const char* cfg;
  const char* option;
};

TEST_F(DriveArgsTest, Renders) {
  const RenderCase cases[] = {
      {"relative image beside an absolute definition", {.file = "images/web.qcow2", .format = "qcow2"}, 0,
       "/srv/vms/web.yml",
       "node-name=drive0,file=/srv/vms/images/web.qcow2,if=virtio,media=disk,cache=none,format=qcow2"},
      {"only file: defaults, no format, no snapshot", {.file = "/img/a.raw"}, 0, "/srv/vms/web.yml",
       "node-name=drive0,file=/img/a.raw,if=virtio,media=disk,cache=none"},
      {"relative definition: working directory prefixed, commas doubled", {.file = "disk,1.img"}, 2,
       "vms/a.yml", "node-name=drive2,file={cwd}/vms/disk,,1.img,if=virtio,media=disk,cache=none"},
      {"definition without a directory part", {.file = "a.img"}, 0, "a.yml",
       "node-name=drive0,file={cwd}/a.img,if=virtio,media=disk,cache=none"},
      {"dot-dot inside the definition directory", {.file = "../images/a.img"}, 0, "/srv/vms/web.yml",
       "node-name=drive0,file=/srv/images/a.img,if=virtio,media=disk,cache=none"},
      {"dot-dot above the working directory", {.file = "../b.img"}, 0, "web.yml",
       "node-name=drive0,file={parent}/b.img,if=virtio,media=disk,cache=none"},
      {"dot-slash and repeated slashes in a relative path", {.file = ".//x/./a.img"}, 0, "/srv/vms/web.yml",
       "node-name=drive0,file=/srv/vms/x/a.img,if=virtio,media=disk,cache=none"},
      {"tilde is an ordinary directory name", {.file = "~/a.img"}, 0, "/srv/vms/web.yml",
       "node-name=drive0,file=/srv/vms/~/a.img,if=virtio,media=disk,cache=none"},
      {"absolute path kept exactly as written", {.file = "/srv//x/../a.img"}, 0, "vms/a.yml",
       "node-name=drive0,file=/srv//x/../a.img,if=virtio,media=disk,cache=none"},
      {"commas doubled in an absolute path too", {.file = "/srv/a,b,,c.img"}, 0, "/srv/vms/web.yml",
       "node-name=drive0,file=/srv/a,,b,,,,c.img,if=virtio,media=disk,cache=none"},
      {"eleventh drive", {.file = "/a.img"}, 10, "/srv/vms/web.yml",
       "node-name=drive10,file=/a.img,if=virtio,media=disk,cache=none"},
      {"every value given",
       {.file = "/a.iso", .interface = "none", .media = "cdrom", .snapshot = true, .cache = "unsafe",
        .format = "raw", .backup = true},
       1, "/srv/vms/web.yml",
       "node-name=drive1,file=/a.iso,if=none,media=cdrom,cache=unsafe,format=raw,snapshot=on"},
      {"digits in the format", {.file = "/a.img", .interface = "ide", .cache = "writethrough", .format = "qcow2"},
       0, "/srv/vms/web.yml",
       "node-name=drive0,file=/a.img,if=ide,media=disk,cache=writethrough,format=qcow2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = qemuArgs(c.drive, c.id, c.cfg, base::CurrentDir());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, (std::vector<std::string>{"-drive", expand(c.option)}));
  }
}

struct RejectCase {
  Drive drive;
  const char* message;
};

TEST_F(DriveArgsTest, RejectsInvalidValuesInOrder) {
  const RejectCase cases[] = {
      {{.file = ""}, "qemu: drive.file: parameter is required"},
      {{.file = "", .interface = "VIRTIO", .format = "QCOW2"}, "qemu: drive.file: parameter is required"},
      {{.file = "a.img", .interface = "VIRTIO"}, R"(qemu: drive.interface: invalid value: "VIRTIO")"},
      {{.file = "a.img", .interface = "virtio "}, R"(qemu: drive.interface: invalid value: "virtio ")"},
      {{.file = "a.img", .interface = "virtio", .media = "dvd", .cache = "bad"},
       R"(qemu: drive.media: invalid value: "dvd")"},
      {{.file = "a.img", .media = "Disk"}, R"(qemu: drive.media: invalid value: "Disk")"},
      {{.file = "a.img", .cache = "write\"back", .format = "-"},
       R"(qemu: drive.cache: invalid value: "write\"back")"},
      {{.file = "a.img", .format = "QCOW2"}, R"(qemu: drive.format: invalid value: "QCOW2")"},
      {{.file = "a.img", .format = "vmdk-2"}, R"(qemu: drive.format: invalid value: "vmdk-2")"},
      {{.file = "a.img", .format = "qcow2 "}, R"(qemu: drive.format: invalid value: "qcow2 ")"},
      {{.file = "a.img", .format = "qcow2\n"}, R"(qemu: drive.format: invalid value: "qcow2\n")"},
      {{.file = "a.img", .format = "raw,x=y"}, R"(qemu: drive.format: invalid value: "raw,x=y")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = qemuArgs(c.drive, 0, "/srv/vms/web.yml", base::CurrentDir());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.message);
    EXPECT_TRUE(got.error().Causes().empty());
  }

  // Very long formats are judged like short ones, without exhausting the stack.
  Drive d{.file = "a.img", .format = std::string(200000, 'a')};
  EXPECT_TRUE(qemuArgs(d, 0, "/srv/vms/web.yml", base::CurrentDir()).has_value());
  d.format += '-';
  EXPECT_FALSE(qemuArgs(d, 0, "/srv/vms/web.yml", base::CurrentDir()).has_value());
}

// A working directory that no longer exists makes relative definitions fail with the platform's
// error; absolute definition directories never read it.
TEST_F(DriveArgsTest, WorkingDirectoryGone) {
  ASSERT_EQ(mkdir("gone", 0700), 0);
  ASSERT_EQ(chdir("gone"), 0);
  ASSERT_EQ(rmdir((cwd + "/gone").c_str()), 0);

  auto got = qemuArgs(Drive{.file = "a.img"}, 0, "vms/a.yml", base::CurrentDir());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().HasErrno(ENOENT)) << got.error().Text();

  auto abs = qemuArgs(Drive{.file = "a.img"}, 0, "/srv/vms/a.yml", base::CurrentDir());
  ASSERT_TRUE(abs.has_value()) << abs.error().Text();
  EXPECT_EQ((*abs)[1], "node-name=drive0,file=/srv/vms/a.img,if=virtio,media=disk,cache=none");
}

}  // namespace
}  // namespace vmkiln::vm

namespace vmkiln::vm {
namespace {

// Keys of a drive or a tap record that do not reach QEMU's option, and why.
const std::map<std::string, std::string> kNotQemuOptions = {
    {"drives[].backup", "read by the backup run"},
    {"nics[].tap.bridge", "the tap device joins it; QEMU is given the device"},
};

// A value for `key` that is not its default, in the form the validation pass takes.
std::string otherValue(const definition::DefinitionKey& key) {
  if (key.type == "bool") return key.fallback == "true" ? "false" : "true";
  for (const auto& v : key.values)
    if (v != key.fallback) return v;
  if (key.path.ends_with(".mac-address")) return "52:54:00:ab:cd:ef";
  return "x9";  // a file name, a format, a model
}

// Every key of a drive and of a NIC's tap record changes QEMU's option when it is given a value
// other than its default, unless it is listed above: a key added to the definition and never
// passed on fails here.
TEST(QemuOptions, EveryDriveAndTapKeyReachesQemu) {
  using namespace definition;
  const Drive drive{.file = "a.img"};
  const NIC nic{.tap = Tap{.bridge = "br0", .macAddress = "52:54:00:12:34:56"}};
  const auto driveOption = DriveArgs(drive, 0, "/srv/vms/web.yml", std::string("/"));
  const auto nicOption = NicArgs(nic, "qtap1");
  ASSERT_TRUE(driveOption && nicOption);
  size_t tried = 0;
  for (const auto& key : DefinitionKeys()) {
    const bool ofDrive = key.path.starts_with("drives[].");
    const bool ofTap = key.path.starts_with("nics[].tap.");
    if (!ofDrive && !ofTap) continue;
    SCOPED_TRACE(key.path);
    const std::string name = key.path.substr(key.path.rfind('.') + 1);
    const std::string value = otherValue(key);
    // The record's keys as above, with this one set.
    std::map<std::string, std::string> keys = ofDrive ? std::map<std::string, std::string>{{"file", "a.img"}}
                                                      : std::map<std::string, std::string>{
                                                            {"bridge", "br0"}, {"mac-address", "'52:54:00:12:34:56'"}};
    keys[name] = key.type == "bool" ? value : "'" + value + "'";
    std::string record;
    for (const auto& [k, v] : keys) record += (record.empty() ? "" : ", ") + k + ": " + v;
    const std::string yaml = ofDrive ? "drives: [{" + record + "}]\n" : "nics: [{tap: {" + record + "}}]\n";
    Definition def;
    def.drives = {drive};
    def.nics = {nic};
    ASSERT_TRUE(DecodeDefinition(yaml, def));
    ASSERT_TRUE(Validate(def).empty()) << Validate(def).front().Line();
    const auto option = ofDrive ? DriveArgs(def.drives[0], 0, "/srv/vms/web.yml", std::string("/"))
                                : NicArgs(def.nics[0], "qtap1");
    ASSERT_TRUE(option) << option.error().Text();
    const auto& unchanged = ofDrive ? *driveOption : *nicOption;
    if (kNotQemuOptions.contains(key.path))
      EXPECT_EQ(*option, unchanged) << "listed as no QEMU option, yet it changes QEMU's";
    else
      EXPECT_NE(*option, unchanged) << "the key never reaches QEMU";
    ++tried;
  }
  EXPECT_GE(tried, 10u);
}

}  // namespace
}  // namespace vmkiln::vm
