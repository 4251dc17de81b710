// The validation pass: every value a start refuses, found before anything on the host changes, in
// the order a start meets them, with where each problem is for vmkiln --check.

#include "definition/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/quote.h"

namespace vmkiln::definition {
namespace {

// The problems of the definition `yaml` of the guest `name`, as vmkiln --check prints them.
std::vector<std::string> problems(const std::string& yaml, std::string_view name = "web") {
  // EXPECT is used here because a fatal ASSERT can't stand in a function that returns a value.
  // After a failed decode the helper still validates whatever `def` holds, so the decode failure
  // is the one to read first.
  Definition def;
  auto decoded = DecodeDefinition(yaml, def);
  EXPECT_TRUE(decoded) << decoded.error().Text();
  std::vector<std::string> out;
  // Each line joins where the problem is and its text, such as "drive 2: " before "qemu:
  // drive.interface: ...". The order Validate gives is kept, so comparing whole vectors also
  // checks the order of the problems.
  for (const auto& p : Validate(def, name)) out.push_back(p.Line());
  return out;
}

// kDrive and kNic each hold one complete top-level key and end in a newline, so cases can join
// them with further keys. Together they validate without problems. A case that needs other drives
// or NICs leaves the matching constant out, or the key would appear twice.
const std::string kDrive = "drives: [{file: a.img}]\n";
const std::string kNic = "nics: [{tap: {bridge: br0, mac-address: '52:54:00:12:34:56'}}]\n";

TEST(Validate, EachRuleAndWhereItIs) {
  struct Case {
    const char* what;
    std::string yaml;
    // The complete list in order: a missing, extra or misplaced problem fails the case, and an
    // empty list means the definition is accepted.
    std::vector<std::string> want;
  };
  // A drive or NIC stops at its first problem: drive 2 has both a bad interface and a bad media,
  // but only the interface is listed, and NIC 3 lacks a bridge as well as a valid MAC address.
  // Elements without problems still count, so numbers are positions from 1. Bad addresses are
  // listed one by one, except on a NIC with dnsmasq-skip, which is why "y" is missing. The refused
  // bridge name has 17 characters, while Linux takes at most 15 in an interface name.
  const Case cases[] = {
      {"runnable", kDrive + kNic, {}},
      {"runnable with every option", "drives: [{file: a.img, interface: ide, media: cdrom, cache: unsafe, format: raw}]\n" + kNic +
           "ram: 1.5G\ncloud-init: {}\nbackup-config: b.conf\nbackup-dir: b\nhealthchecks-ping-url: http://h/k\n", {}},
      {"nothing at all", "{}",
       {"vm: drive: at least one drive must be defined", "vm: nic: at least one NIC must be defined"}},
      {"RAM", kDrive + kNic + "ram: 2GB\n", {"vm: invalid RAM size: 2GB"}},
      {"backups need a ping address", kDrive + kNic + "backup-config: b.conf\nbackup-dir: b\n",
       {"vm: backups enabled and healthchecks ping url not set"}},
      {"backups need a directory", kDrive + kNic + "backup-config: b.conf\nhealthchecks-ping-url: http://h/k\n",
       {"vm: backup: directory not set"}},
      {"no backups, no rules", kDrive + kNic + "backup-dir: b\nbackup-config: ''\n", {}},
      {"QEMU told to detach", kDrive + kNic + "additional-args: [-daemonize, --daemonize]\n",
       {"vm: additional-args: -daemonize is not supported: vmkiln supervises QEMU itself",
        "vm: additional-args: --daemonize is not supported: vmkiln supervises QEMU itself"}},
      {"each drive's first problem",
       "drives: [{file: ''}, {file: a, interface: usb, media: tape}, {file: b, media: Disk}, {file: c, cache: sometimes},"
       " {file: d, format: QCOW2}, {file: e}]\n" + kNic,
       {"drive 1: qemu: drive.file: parameter is required", "drive 2: qemu: drive.interface: invalid value: \"usb\"",
        "drive 3: qemu: drive.media: invalid value: \"Disk\"", "drive 4: qemu: drive.cache: invalid value: \"sometimes\"",
        "drive 5: qemu: drive.format: invalid value: \"QCOW2\""}},
      {"each NIC's first problem",
       kDrive + "nics: [{network: {}}, {tap: {bridge: br0}}, {tap: {mac-address: '52:54'}}, {tap: {mac-address: "
                "'52:54:00:12:34:56'}}, {tap: {bridge: br0, mac-address: 52-54-00-12-34-56}}]\n",
       {"nic 1: qemu: nic: only tap supported", "nic 2: qemu: nic.tap.mac-address: parameter is required",
        "nic 3: qemu: nic.tap.mac-address: invalid value: address 52:54: invalid MAC address",
        "nic 4: qemu: nic.tap.bridge: parameter is required"}},
      {"the seed names each NIC by its MAC address", kDrive + "nics: [{tap: {bridge: br0}}]\ncloud-init: {}\n",
       {"nic 1: qemu: nic.tap.mac-address: parameter is required",
        "cloud-init: qemu: nic.tap.mac-address: parameter is required"}},
      {"bridge names the kernel takes", kDrive + "nics: [{tap: {bridge: b0123456789abcdef, mac-address: 52:54:00:12:34:56}}]\n",
       {"vm: nic 1: tap.bridge: invalid bridge name \"b0123456789abcdef\""}},
      {"addresses of hosts files, every one", kDrive +
           "dnsmasq-hostsdir: h\nnics: [{tap: {bridge: br0, mac-address: 52:54:00:12:34:56}, network: {addresses: "
           "[192.0.2.1/24, x, 'a b']}}, {tap: {bridge: br0, mac-address: 52:54:00:12:34:57}, network: {addresses: [y], "
           "dnsmasq-skip: true}}]\n",
       {"vm: nic 1: network.addresses: invalid address \"x\"", "vm: nic 1: network.addresses: invalid address \"a b\""}},
      // The order a start meets them in: the rules across keys, the machine, the drives, the NICs,
      // the seed, the backups.
      {"everything at once",
       "backup-config: b.conf\nadditional-args: [-daemonize]\nram: x\ndrives: [{file: a, cache: c}]\n"
       "nics: [{tap: {bridge: br0}}]\ncloud-init: {}\n",
       {"vm: backups enabled and healthchecks ping url not set",
        "vm: additional-args: -daemonize is not supported: vmkiln supervises QEMU itself", "vm: invalid RAM size: x",
        "drive 1: qemu: drive.cache: invalid value: \"c\"", "nic 1: qemu: nic.tap.mac-address: parameter is required",
        "cloud-init: qemu: nic.tap.mac-address: parameter is required", "vm: backup: directory not set"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Not fatal, so one wrong case doesn't hide the ones after it; the trace names the case.
    EXPECT_EQ(problems(c.yaml), c.want);
  }
}

TEST(Validate, TheNameStandsInHostsFiles) {
  const std::string hosts = kDrive + kNic + "dnsmasq-hostsdir: h\n";
  const std::string refusal = "cannot stand in a dnsmasq hosts file: letters, digits, '-' and '_' in labels joined by dots";
  for (const char* name : {"web", "web-1", "db_2", "web.prod", "a"}) EXPECT_EQ(problems(hosts, name), std::vector<std::string>{}) << name;
  // The literal is split after \xa9 because a hex escape takes every hex digit that follows, and
  // "b" is one. The expected text goes through Quote as well, since the tab and the two UTF-8
  // bytes may not be printed as they are.
  for (const char* name : {"adv web", "web#2", "a,b", "w\xc3\xa9" "b", "web.", ".web", "a..b", "web\tx"})
    EXPECT_EQ(problems(hosts, name), std::vector<std::string>{"vm: name " + base::Quote(name) + " " + refusal}) << name;
  // Without hosts files the name only has to be a name.
  EXPECT_EQ(problems(kDrive + kNic, "adv web"), std::vector<std::string>{});

  // Labels of 63 characters pass and one of 64 doesn't, so the limit applies to each label and not
  // to the 127 characters of the whole name.
  EXPECT_TRUE(ValidHostName(std::string(63, 'a') + "." + std::string(63, 'b')));
  EXPECT_FALSE(ValidHostName(std::string(64, 'a')));
  // 127 + 1 + 127 makes 255 characters, but each label is also over 63.
  EXPECT_FALSE(ValidHostName(std::string(127, 'a') + "." + std::string(127, 'b')));
  EXPECT_FALSE(ValidHostName(""));
}

TEST(Validate, ValuesThatAreNoPlainTextAreQuoted) {
  // C++ turns \\n into the two characters \n, which YAML's double quotes decode to a real newline.
  // The message shows it escaped and in quotes, whereas a plain value such as 2GB is printed bare.
  EXPECT_EQ(problems(kDrive + kNic + "ram: \"2G\\n\"\n"), std::vector<std::string>{"vm: invalid RAM size: \"2G\\n\""});
  EXPECT_EQ(problems(kDrive + "nics: [{tap: {bridge: br0, mac-address: \"52:54:\\x01\"}}]\n"),
            std::vector<std::string>{"nic 1: qemu: nic.tap.mac-address: invalid value: address \"52:54:\\x01\": invalid MAC address"});
}

TEST(Validate, ValueForms) {
  // Digits, optionally a point with digits on both sides, then optionally M or G; zero is accepted
  // too.
  for (const char* ok : {"2048", "512M", "2G", "1.5G", "0", "10.25M"}) EXPECT_TRUE(ValidRAMSize(ok)) << ok;
  // Each value breaks the form in one place: a lower-case or unknown unit, a missing digit beside
  // the point, a blank, a sign, a second point. "2G\n" makes sure a trailing newline isn't
  // overlooked.
  for (const char* bad : {"", "2g", "2GB", "1.G", ".5G", "2 G", "-1", "2G\n", "G", "2K", "1.5.5G"})
    EXPECT_FALSE(ValidRAMSize(bad)) << bad;
  for (const char* ok : {"qcow2", "raw", "vmdk"}) EXPECT_TRUE(ValidDriveFormat(ok)) << ok;
  // A comma separates options in QEMU's option strings, so "raw,x=y" would bring in a second
  // option along with the format.
  for (const char* bad : {"", "QCOW2", "vmdk-2", "qcow2 ", "qcow2\n", "raw,x=y"}) EXPECT_FALSE(ValidDriveFormat(bad)) << bad;
  // Long values are judged like short ones, without exhausting the stack.
  EXPECT_TRUE(ValidRAMSize(std::string(200000, '1') + "M"));
  // The one bad character stands last, so the value can't be refused on its first characters.
  EXPECT_FALSE(ValidDriveFormat(std::string(200000, 'a') + "-"));
}

}  // namespace
}  // namespace vmkiln::definition
