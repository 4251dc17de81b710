// Validations of the whole QEMU argument list, and the RAM syntax.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "base/quote.h"
#include "vm/qemu_args.h"

// Records are written with designated initializers; g++ 12 still warns about the members left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vmkiln::vm {
namespace {

using namespace definition;

NIC goodNIC() {
  NIC n;
  n.tap = Tap{.bridge = "br0", .macAddress = "52:54:00:12:34:56"};
  return n;
}

// A definition of the VM web and the tap devices made for its NICs: qtap1 for each, except the
// NICs listed in withoutDevice.
struct Guest : Definition {
  std::string file = "/srv/vms/web.yml";
  std::set<size_t> withoutDevice;
  base::Result<std::vector<std::string>> qemuArgs() const {
    QemuHostFacts facts{.name = "web", .file = file};
    for (size_t i = 0; i < nics.size(); ++i)
      facts.taps.push_back(withoutDevice.contains(i) ? std::nullopt : std::optional<std::string>("qtap1"));
    return QemuArgs(*this, facts);
  }
};

std::unique_ptr<Guest> goodVM() {
  auto vm = std::make_unique<Guest>();
  vm->drives.push_back(Drive{.file = "web.qcow2"});
  vm->nics.push_back(goodNIC());
  return vm;
}

// The argument following `option`, or "" when the option is absent.
std::string valueOf(const std::vector<std::string>& args, const std::string& option) {
  auto it = std::find(args.begin(), args.end(), option);
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

TEST(VMArgs, RAMSyntax) {
  for (const char* ram : {"2048", "512M", "2G", "1.5G", "0", "10.25M"}) {
    SCOPED_TRACE(ram);
    auto vm = goodVM();
    vm->ram = ram;
    auto got = vm->qemuArgs();
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(valueOf(*got, "-m"), std::string("size=") + ram);
  }
  for (const char* ram : {"2g", "2GB", "1.G", ".5G", "2 G", "-1", "2G\n", "\n2G", "G", "2K", "1.5.5G", " 2G"}) {
    SCOPED_TRACE(ram);
    auto vm = goodVM();
    vm->ram = ram;
    auto got = vm->qemuArgs();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "vm: invalid RAM size: " + base::Shown(ram));
  }
  auto vm = goodVM();
  auto got = vm->qemuArgs();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::count(got->begin(), got->end(), "-m"), 0);

  // Very long values are judged like short ones, without exhausting the stack.
  const std::string digits(200000, '1');
  vm->ram = digits + "M";
  EXPECT_TRUE(vm->qemuArgs().has_value());
  vm->ram = digits + "x";
  EXPECT_FALSE(vm->qemuArgs().has_value());
}

TEST(VMArgs, ValidationOrder) {
  struct Case {
    const char* what;
    std::string ram;
    bool drives, nics;
    const char* message;
  };
  const Case cases[] = {
      {"no drives and no NICs", "", false, false, "vm: drive: at least one drive must be defined"},
      {"drives but no NICs", "", true, false, "vm: nic: at least one NIC must be defined"},
      {"invalid RAM before missing drives", "2GB", false, false, "vm: invalid RAM size: 2GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Guest vm;
    vm.ram = c.ram;
    if (c.drives) vm.drives.push_back(Drive{.file = "a.img"});
    if (c.nics) vm.nics.push_back(goodNIC());
    auto got = vm.qemuArgs();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.message);
    EXPECT_TRUE(got.error().Causes().empty());
  }
}

// Entry errors pass through unchanged; drives are checked before NICs, and a later bad entry
// fails the build even when earlier ones are fine.
TEST(VMArgs, EntryErrorsPassThrough) {
  auto vm = goodVM();
  vm->drives.push_back(Drive{.file = "b.img", .interface = "VIRTIO"});
  vm->nics.push_back(NIC{});
  auto got = vm->qemuArgs();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), R"(qemu: drive.interface: invalid value: "VIRTIO")");

  vm->drives.pop_back();
  got = vm->qemuArgs();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "qemu: nic: only tap supported");

  vm->nics.back() = goodNIC();
  vm->withoutDevice.insert(vm->nics.size() - 1);
  got = vm->qemuArgs();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "qemu: nic: missing bridge device");
}

// Drives are numbered by position and resolved against the definition path.
TEST(VMArgs, DrivesNumberedAndResolvedAgainstDefinition) {
  auto vm = goodVM();
  vm->file = "/etc/vmkiln/web.yml";
  vm->drives.push_back(Drive{.file = "/data/b.raw", .format = "raw"});
  auto got = vm->qemuArgs();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::vector<std::string> drives;
  for (size_t i = 0; i + 1 < got->size(); ++i)
    if ((*got)[i] == "-drive") drives.push_back((*got)[i + 1]);
  EXPECT_EQ(drives, (std::vector<std::string>{
                        "node-name=drive0,file=/etc/vmkiln/web.qcow2,if=virtio,media=disk,cache=none",
                        "node-name=drive1,file=/data/b.raw,if=virtio,media=disk,cache=none,format=raw"}));
}

}  // namespace
}  // namespace vmkiln::vm
