// The -nic option of one NIC: validation order and the hardware-address forms.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "definition/validate.h"
#include "vm/qemu_args.h"

// Records are written with designated initializers; g++ 12 still warns about the members left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vmkiln::vm {
namespace {

using namespace definition;

// A NIC and the tap device made for it (none when none was made).
struct NICWithDevice {
  NIC nic;
  // Nullopt and an empty string are different inputs: the first ends in "missing bridge device",
  // the second gives an option without ifname.
  std::optional<std::string> device;
  // What a start makes of the NIC: the validation pass's first problem with it, else its option.
  base::Result<std::vector<std::string>> qemuArgs() const {
    Definition def;
    def.drives = {Drive{.file = "a.img"}};
    def.nics = {nic};
    // Problems reported elsewhere in the definition are passed over, and the first one for this
    // NIC wins, so the order in which Validate reports them decides the error text the tests see.
    for (const auto& p : Validate(def))
      if (p.where == "nic 1") return base::Fail(p.error);
    // The definition has no field for the device made at start, so a missing device passes
    // validation and is refused here.
    return NicArgs(nic, device);
  }
};

// The defaults make a NIC that lacks nothing but its address, so a case names just what it
// changes. The model is left empty to exercise the fallback to virtio.
NICWithDevice tapNIC(std::string mac, std::string bridge = "br0", std::string model = "",
                     std::optional<std::string> device = "qtap3fa2c") {
  NIC n;
  n.tap = Tap{.bridge = std::move(bridge), .macAddress = std::move(mac), .model = std::move(model)};
  return {n, device};
}

// The device name is fixed to tapNIC's default, so this matches only NICs built without a device
// of their own.
std::string optionFor(const std::string& mac, const std::string& model = "virtio") {
  return "tap,ifname=qtap3fa2c,script=no,downscript=no,mac=" + mac + ",model=" + model;
}

// Colons or hyphens separate two-digit groups and dots separate four-digit ones, for addresses of
// 6, 8 or 20 octets. Whatever the input form, the option carries lower-case pairs joined by
// colons: "5254.00Ab.cDeF" becomes 52:54:00:ab:cd:ef.
TEST(NICArgs, AcceptedAddressFormsRenderCanonically) {
  struct Case {
    const char* mac;
    const char* canonical;
  };
  const Case cases[] = {
      {"52:54:00:12:34:56", "52:54:00:12:34:56"},
      {"52-54-00-12-34-56", "52:54:00:12:34:56"},
      {"5254.0012.3456", "52:54:00:12:34:56"},
      {"52-54-00-AB-CD-EF", "52:54:00:ab:cd:ef"},
      {"5254.00Ab.cDeF", "52:54:00:ab:cd:ef"},
      {"02:00:5E:10:00:00:00:01", "02:00:5e:10:00:00:00:01"},
      {"02-00-5e-10-00-00-00-01", "02:00:5e:10:00:00:00:01"},
      {"0200.5e10.0000.0001", "02:00:5e:10:00:00:00:01"},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
      {"0000.0000.FE80.0000.0000.0000.0200.5E10.0000.0001",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    auto got = tapNIC(c.mac).qemuArgs();
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, (std::vector<std::string>{"-nic", optionFor(c.canonical)}));
  }
}

// Most entries are close to an accepted form and break a single rule. "5254.0012.3456.7890.abcd",
// for instance, is well grouped, but its five groups of two octets make 10, which is not one of
// the accepted lengths.
TEST(NICArgs, RejectedAddressForms) {
  const char* cases[] = {
      "52:54:00:12:34",                // five octets
      "52:54:00:12:34:56:78",          // seven octets
      "52:54:00:12:34:56:",            // trailing separator
      "52:54-00:12:34:56",             // mixed separators
      "52-54-00-12-34:56",             // mixed separators, last group
      "52:54:00:12:34:5g",             // not hexadecimal
      "52:54:00:12:34:567",            // three-digit group
      "5254:0012:3456",                // four-digit groups need dots
      "52.54.00.12.34.56",             // two-digit groups need colons or hyphens
      "5254.0012.3456.78",             // short dotted group
      "5254.0012-3456",                // mixed dotted separators
      "525400123456",                  // no separators
      " 52:54:00:12:34:56",            // leading blank
      "52:54:00:12:34:56 ",            // trailing blank
      "5254.0012.3456.7890.abcd",      // ten octets
      "+2:54:00:12:34:56",             // sign
  };
  for (const char* mac : cases) {
    SCOPED_TRACE(mac);
    auto got = tapNIC(mac).qemuArgs();
    ASSERT_FALSE(got.has_value());
    // The address is quoted exactly as given, leading and trailing blanks included, so the message
    // shows what was refused.
    EXPECT_EQ(got.error().Text(),
              std::string("qemu: nic.tap.mac-address: invalid value: address ") + mac + ": invalid MAC address");
  }
}

// The parse error is kept as a separate cause besides being part of the full text: the outer
// message is "qemu: nic.tap.mac-address: invalid value: " followed by the text of this cause.
TEST(NICArgs, InvalidAddressWrapsTheParseError) {
  auto got = tapNIC("52:54:00:12:34").qemuArgs();
  ASSERT_FALSE(got.has_value());
  ASSERT_EQ(got.error().Causes().size(), 1u);
  EXPECT_EQ(got.error().Causes()[0].Text(), "address 52:54:00:12:34: invalid MAC address");
}

TEST(NICArgs, ValidationOrderAndRendering) {
  // A device is supplied although there is no tap record, to show that having one does not make up
  // for the record.
  NICWithDevice noTap{NIC{}, "qtap1"};
  struct Case {
    const char* what;
    NICWithDevice nic;
    const char* result;  // the option string, or the error text
    // Selects whether result is compared with the rendered option or with the error.
    bool ok;
  };
  // Several rows carry more than one fault, so the expected error reveals which check comes first:
  // tap record, then address, then bridge, then device. The row with address "52:54", no bridge
  // and no device must complain about the address alone. The last row has a device with an empty
  // name, which drops the ifname part and keeps the rest of the option.
  const Case cases[] = {
      {"no tap record, even with a device", noTap, "qemu: nic: only tap supported", false},
      {"missing address before missing bridge", tapNIC("", "", "", std::nullopt),
       "qemu: nic.tap.mac-address: parameter is required", false},
      {"invalid address before missing bridge", tapNIC("52:54", "", "", std::nullopt),
       "qemu: nic.tap.mac-address: invalid value: address 52:54: invalid MAC address", false},
      {"missing bridge before missing device", tapNIC("52:54:00:12:34:56", "", "", std::nullopt),
       "qemu: nic.tap.bridge: parameter is required", false},
      {"missing bridge with a device", tapNIC("52:54:00:12:34:56", ""), "qemu: nic.tap.bridge: parameter is required",
       false},
      {"no device made", tapNIC("52:54:00:12:34:56", "br0", "", std::nullopt), "qemu: nic: missing bridge device",
       false},
      {"model given", tapNIC("52:54:00:12:34:56", "br0", "e1000"),
       "tap,ifname=qtap3fa2c,script=no,downscript=no,mac=52:54:00:12:34:56,model=e1000", true},
      {"device without a name", tapNIC("52:54:00:12:34:56", "br0", "", ""),
       "tap,script=no,downscript=no,mac=52:54:00:12:34:56,model=virtio", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.nic.qemuArgs();
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, (std::vector<std::string>{"-nic", c.result}));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.result);
    }
  }
}

// NicArgs can be called without Validate, so it has to refuse a missing tap record and a missing
// or malformed address by itself, in the same words. Each NIC goes through both routes and the two
// texts are compared; the bridge and device are filled in wherever there is a tap record, so they
// cannot be the cause.
TEST(NICArgs, RefusesAsTheValidationPassDoesWithoutIt) {
  NICWithDevice noTap{NIC{}, "qtap1"};
  for (const auto& c : {noTap, tapNIC(""), tapNIC("52:54"), tapNIC("52:54:00:12:34:56 ")}) {
    // The tap record is optional and absent in the first entry, so it is tested before its address
    // is read for the trace.
    SCOPED_TRACE(c.nic.tap ? c.nic.tap->macAddress : "no tap record");
    const auto validated = c.qemuArgs();
    ASSERT_FALSE(validated);
    const auto alone = NicArgs(c.nic, c.device);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().Text(), validated.error().Text());
  }
}

}  // namespace
}  // namespace vmkiln::vm
