/*
 * Checks how YAML text becomes a Definition, and which texts, files and values are refused, mostly
 * by comparing the exact error message. The first tests hand strings to DecodeDefinition through
 * two small helpers. The later ones write files into a temporary directory and go through
 * LoadDefinition, which adds the checks on the name, the file and the values to the decoding. The
 * last tests also call the rules for addresses, bridge names and guest names directly. Most tests
 * are tables walked by one loop, with SCOPED_TRACE naming the failing entry. The working directory
 * and the open descriptors are shared by the whole process, so a test that touches them has to
 * leave them as they were.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "definition/definition.h"
#include "definition/validate.h"

// Records are written with designated initializers; g++ 12 still warns about the members left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vmkiln::definition {
namespace {

using Check = std::function<void(const Definition&)>;

// Decodes into a fresh Definition, so a field the document leaves out shows its default in the
// result.
base::Result<Definition> decode(std::string_view yaml) {
  Definition def;
  if (auto st = DecodeDefinition(yaml, def); !st) return base::Fail(st.error());
  return def;
}

// The marker for success lets a table of expected errors hold an entry that decodes, as
// UnmarshalErrors does for a bool tagged !!str.
std::string decodeError(std::string_view yaml) {
  auto vm = decode(yaml);
  return vm ? "<no error>" : vm.error().Text();
}

// The values are written out because decode starts from a fresh Definition: comparing with another
// fresh one would still pass after a default was changed by mistake.
void expectDefaults(const Definition& vm) {
  EXPECT_EQ(vm.systemTarget, "x86_64");
  EXPECT_EQ(vm.machineType, "");
  EXPECT_EQ(vm.runAs, "nobody");
  EXPECT_TRUE(vm.enableKvm);
  EXPECT_EQ(vm.qmpTimeout, 10);
  EXPECT_EQ(vm.shutdownTimeout, 60);
  EXPECT_EQ(vm.backupDir, "");
  EXPECT_EQ(vm.backupConfig, "");
  EXPECT_EQ(vm.backupTimeout, 0);
  EXPECT_TRUE(vm.boot.empty());
  EXPECT_TRUE(vm.drives.empty());
  EXPECT_TRUE(vm.nics.empty());
  EXPECT_EQ(vm.cpuModel, "");
  EXPECT_EQ(vm.cpus, 0);
  EXPECT_EQ(vm.ram, "");
  EXPECT_EQ(vm.vncDisplay, "");
  EXPECT_FALSE(vm.cloudInit.has_value());
  EXPECT_EQ(vm.dnsmasqHostsdir, "");
  EXPECT_EQ(vm.healthchecksPingUrl, "");
  EXPECT_TRUE(vm.additionalArgs.empty());
}

TEST(DecodeDefinition, DocumentsWithoutKeysKeepEveryDefault) {
  // An empty mapping, an explicit null and a bare document marker each count as a document without
  // keys. Text without a marker or a value is no document at all and gives EOF, as NoDocumentIsEOF
  // shows.
  for (const char* yaml : {"{}", "~\n", "---\n", "--- # nothing here\n", "# a comment\n---\n", "null"}) {
    SCOPED_TRACE(yaml);
    auto vm = decode(yaml);
    ASSERT_TRUE(vm) << vm.error().Text();
    expectDefaults(*vm);
  }
}

TEST(DecodeDefinition, ValueForms) {
  struct Case {
    const char* yaml;
    Check check;
  };
  const Case cases[] = {
      {"qmp-timeout:\n", [](auto& vm) { EXPECT_EQ(vm.qmpTimeout, 10); }},
      {"qmp-timeout: ~\nshutdown-timeout: null\n",
       [](auto& vm) {
         // A null value leaves the field as it was and does not set it to zero; a written 0, as in
         // the next case, does.
         EXPECT_EQ(vm.qmpTimeout, 10);
         EXPECT_EQ(vm.shutdownTimeout, 60);
       }},
      {"qmp-timeout: 0\n", [](auto& vm) { EXPECT_EQ(vm.qmpTimeout, 0); }},
      {"cpus: 0x10\nqmp-timeout: 0o17\nshutdown-timeout: +3\nbackup-timeout: -1\n",
       [](auto& vm) {
         // Hexadecimal 0x10 is 16 and octal 0o17 is 8 + 7 = 15. Signs are taken, and the decoder
         // accepts a negative number; refusing one is left to the checks made on loading.
         EXPECT_EQ(vm.cpus, 16);
         EXPECT_EQ(vm.qmpTimeout, 15);
         EXPECT_EQ(vm.shutdownTimeout, 3);
         EXPECT_EQ(vm.backupTimeout, -1);
       }},
      {"cpus: 9223372036854775807\nbackup-timeout: -9223372036854775808\n",
       [](auto& vm) {
         // Both ends of the int64 range are accepted. One above the upper end is an error in
         // UnmarshalErrors.
         EXPECT_EQ(vm.cpus, INT64_MAX);
         EXPECT_EQ(vm.backupTimeout, INT64_MIN);
       }},
      {"cpus: !!int 4\n", [](auto& vm) { EXPECT_EQ(vm.cpus, 4); }},
      {"run-as: \"\"\n", [](auto& vm) { EXPECT_EQ(vm.runAs, ""); }},
      {"run-as:\n", [](auto& vm) { EXPECT_EQ(vm.runAs, "nobody"); }},
      // Any scalar is taken as its literal text.
      {"ram: 2048\nvnc-display: 0x1f\ncpu-model: true\nmachine-type: 1.50\nsystem-target: 'null'\n",
       [](auto& vm) {
         // The text is kept as written, not converted and printed again: 1.50 keeps its last zero
         // and 0x1f stays hexadecimal. Quoting makes 'null' a text, where a plain null would leave
         // the default.
         EXPECT_EQ(vm.ram, "2048");
         EXPECT_EQ(vm.vncDisplay, "0x1f");
         EXPECT_EQ(vm.cpuModel, "true");
         EXPECT_EQ(vm.machineType, "1.50");
         EXPECT_EQ(vm.systemTarget, "null");
       }},
      {"run-as: 'it''s'\nram: \"2\\\"G\\\\\"\nvnc-display: !!str &v \":1\"\n",
       [](auto& vm) {
         EXPECT_EQ(vm.runAs, "it's");
         EXPECT_EQ(vm.ram, "2\"G\\");
         EXPECT_EQ(vm.vncDisplay, ":1");
       }},
      {"backup-dir: |\n  two\n  lines\n", [](auto& vm) { EXPECT_EQ(vm.backupDir, "two\nlines\n"); }},
      {"cloud-init:\n", [](auto& vm) { EXPECT_FALSE(vm.cloudInit.has_value()); }},
      {"cloud-init: {}\n",
       [](auto& vm) {
         // An empty mapping creates the record with empty fields, while a null, as in the case
         // before, leaves it absent. The ASSERT comes first because the next line reads through
         // the optional.
         ASSERT_TRUE(vm.cloudInit.has_value());
         EXPECT_EQ(vm.cloudInit->instanceId, "");
       }},
      {"boot:\n  order: c\n  menu:\n  1: x\n",
       [](auto& vm) {
         // A null in this map is kept as an empty text under its key, unlike a null in a list,
         // which is skipped. The key 1 is taken as text.
         EXPECT_EQ(vm.boot, (std::map<std::string, std::string>{{"order", "c"}, {"menu", ""}, {"1", "x"}}));
       }},
      {"boot:\ndrives:\nnics:\nadditional-args:\n",
       [](auto& vm) {
         EXPECT_TRUE(vm.boot.empty());
         EXPECT_TRUE(vm.drives.empty());
         EXPECT_TRUE(vm.nics.empty());
         EXPECT_TRUE(vm.additionalArgs.empty());
       }},
      // Null entries of a list are skipped.
      {"additional-args: [-S, ~, '', -s]\n",
       [](auto& vm) { EXPECT_EQ(vm.additionalArgs, (std::vector<std::string>{"-S", "", "-s"})); }},
      // A NIC without tap or network: no tap record, network left at its empty defaults.
      {"nics:\n  - network:\n  - tap:\n    network: {}\n",
       [](auto& vm) {
         // Both entries are mappings, so both make a NIC even though what they hold is null or
         // empty.
         ASSERT_EQ(vm.nics.size(), 2u);
         EXPECT_FALSE(vm.nics[0].tap.has_value());
         EXPECT_FALSE(vm.nics[1].tap.has_value());
         EXPECT_FALSE(vm.nics[1].network.nameServers.has_value());
         EXPECT_TRUE(vm.nics[1].network.addresses.empty());
       }},
      {"nics:\n  - tap: {}\n    network:\n      nameservers: {}\n",
       [](auto& vm) {
         // Here the empty mappings do create the tap and nameservers records that a null leaves
         // out.
         ASSERT_EQ(vm.nics.size(), 1u);
         EXPECT_TRUE(vm.nics[0].tap.has_value());
         EXPECT_TRUE(vm.nics[0].network.nameServers.has_value());
       }},
      // Aliases stand for the anchored value.
      {"drives:\n  - &d {file: a.img, cache: none, backup: yes}\n  - *d\nadditional-args: &args [-S]\n",
       [](auto& vm) {
         // The second drive is an alias, so its fields must match those written at the anchor. The
         // anchor &args names a value nobody refers to, which is allowed.
         ASSERT_EQ(vm.drives.size(), 2u);
         EXPECT_EQ(vm.drives[1].file, "a.img");
         EXPECT_EQ(vm.drives[1].cache, "none");
         EXPECT_TRUE(vm.drives[1].backup);
       }},
      // Quoted keys name the same fields.
      {"\"cpus\": 3\n'ram': 1G\n",
       [](auto& vm) {
         EXPECT_EQ(vm.cpus, 3);
         EXPECT_EQ(vm.ram, "1G");
       }},
  };
  // An ASSERT in this loop ends the whole test, so later cases are not run once one fails to
  // decode. A failure inside check is reported under the trace of its YAML text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto vm = decode(c.yaml);
    ASSERT_TRUE(vm) << vm.error().Text();
    c.check(*vm);
  }
}

TEST(DecodeDefinition, BooleanSpellings) {
  // Quoting matters for some spellings: a quoted 'yes' is accepted here, while a quoted "true" is
  // refused in UnmarshalErrors. A plain yes is itself resolved as !!str, as the cloud-init error
  // there shows, and becomes a bool only because the field wants one.
  const std::pair<const char*, bool> cases[] = {
      {"true", true}, {"True", true}, {"TRUE", true}, {"y", true},     {"Y", true},      {"yes", true},
      {"Yes", true},  {"YES", true},  {"on", true},   {"On", true},    {"ON", true},     {"'yes'", true},
      {"false", false}, {"False", false}, {"FALSE", false}, {"n", false},  {"N", false},  {"no", false},
      {"No", false},    {"NO", false},    {"off", false},   {"Off", false}, {"OFF", false}, {"!!bool false", false},
  };
  for (auto [text, want] : cases) {
    SCOPED_TRACE(text);
    // Start from the opposite of the expected value so that every case changes the field.
    Definition def;
    def.enableKvm = !want;
    ASSERT_TRUE(DecodeDefinition("enable-kvm: " + std::string(text), def));
    EXPECT_EQ(def.enableKvm, want);
    // The same spelling again for a bool nested in a list entry, so the rule is not checked on the
    // top level alone.
    auto nic = decode(fmt::format("nics:\n  - network:\n      dnsmasq-skip: {}\n", text));
    ASSERT_TRUE(nic) << nic.error().Text();
    EXPECT_EQ(nic->nics.at(0).network.dnsmasqSkip, want);
  }
}

TEST(DecodeDefinition, UnmarshalErrors) {
  // A line number is that of the key for an unknown or repeated field, and that of the value for a
  // wrong type. The tag is the one the scalar resolves to, so 10s is a !!str and 1.5 a !!float.
  // Shortening respects characters: six two-byte characters are 12 bytes, seven would end inside
  // the fourth, so three characters (6 bytes) are shown before the dots.
  const std::pair<const char*, const char*> cases[] = {
      {"ram-size: 2G\n", "line 1: field ram-size not found in type vm.VirtualMachine"},
      {"Cpus: 2\n", "line 1: field Cpus not found in type vm.VirtualMachine"},
      {"drives:\n  - file: a.img\n    chache: none\n", "line 3: field chache not found in type vm.Drive"},
      {"nics:\n  - network:\n      routes:\n        - to: default\n          via: 192.0.2.1\n          metirc: 5\n",
       "line 6: field metirc not found in type vm.Route"},
      {"nics:\n  - tap:\n      bridge: br0\n      mac: x\n", "line 4: field mac not found in type vm.Tap"},
      {"nics:\n  - network: {dns: x}\n", "line 2: field dns not found in type vm.Network"},
      {"nics:\n  - network:\n      nameservers: {search: [a], domains: [b]}\n",
       "line 3: field domains not found in type vm.NameServers"},
      {"nics:\n  - bridge: br0\n", "line 2: field bridge not found in type vm.NIC"},
      {"cloud-init:\n  userdata: u\n", "line 2: field userdata not found in type vm.CloudInit"},
      {"cpus: 2\nram: 2G\ncpus: 2\n", "line 3: field cpus already set in type vm.VirtualMachine"},
      {"drives:\n  - file: a\n    file: b\n", "line 3: field file already set in type vm.Drive"},
      {"boot:\n  order: c\n  menu: on\n  order: d\n", "line 4: mapping key \"order\" already defined at line 2"},
      {"cpus: {a: 1}\n", "line 1: cannot unmarshal !!map into int64"},
      {"ram: [1, 2]\n", "line 1: cannot unmarshal !!seq into string"},
      {"additional-args: -S\n", "line 1: cannot unmarshal !!str `-S` into []string"},
      {"additional-args: [[-S]]\n", "line 1: cannot unmarshal !!seq into string"},
      {"drives: {file: a}\n", "line 1: cannot unmarshal !!map into []vm.Drive"},
      {"drives:\n  - a.img\n", "line 2: cannot unmarshal !!str `a.img` into vm.Drive"},
      {"nics:\n  - network: 5\n", "line 2: cannot unmarshal !!int `5` into vm.Network"},
      {"nics:\n  - tap: br0\n", "line 2: cannot unmarshal !!str `br0` into vm.Tap"},
      {"cloud-init: yes\n", "line 1: cannot unmarshal !!str `yes` into vm.CloudInit"},
      {"boot: [c]\n", "line 1: cannot unmarshal !!seq into map[string]string"},
      {"boot:\n  order: [c]\n", "line 2: cannot unmarshal !!seq into string"},
      {"cpus: 1.5\n", "line 1: cannot unmarshal !!float `1.5` into int64"},
      {"cpus: \"2\"\n", "line 1: cannot unmarshal !!str `2` into int64"},
      {"cpus: \"\"\n", "line 1: cannot unmarshal !!str `` into int64"},
      {"cpus: true\n", "line 1: cannot unmarshal !!bool `true` into int64"},
      {"qmp-timeout: 10s\n", "line 1: cannot unmarshal !!str `10s` into int64"},
      {"cpus: 9223372036854775808\n", "line 1: cannot unmarshal !!int `9223372...` into int64"},
      // Values of 11 bytes or more are cut to 7 and "..."; 10 bytes are shown whole.
      {"qmp-timeout: ten second\n", "line 1: cannot unmarshal !!str `ten second` into int64"},
      {"qmp-timeout: ten seconds\n", "line 1: cannot unmarshal !!str `ten sec...` into int64"},
      {"enable-kvm: maybe\n", "line 1: cannot unmarshal !!str `maybe` into bool"},
      {"enable-kvm: 1\n", "line 1: cannot unmarshal !!int `1` into bool"},
      {"enable-kvm: \"true\"\n", "line 1: cannot unmarshal !!str `true` into bool"},
      {"enable-kvm: {}\n", "line 1: cannot unmarshal !!map into bool"},
      {"enable-kvm: !!str on\n", "<no error>"},
      {"cpus: !!str 4\n", "line 1: cannot unmarshal !!str `4` into int64"},
      {"hello\n", "line 1: cannot unmarshal !!str `hello` into vm.VirtualMachine"},
      {"- cpus: 2\n", "line 1: cannot unmarshal !!seq into vm.VirtualMachine"},
      {"{[cpus]: 2}\n", "line 1: cannot unmarshal !!seq into string"},
      // What is no plain text is quoted, never passed on raw; a value is never cut inside a character.
      {"r\xff" "am: 1\n", "line 1: field \"r\\xffam\" not found in type vm.VirtualMachine"},
      {"cpus: \xff\xfe\n", "line 1: cannot unmarshal !!str \"\\xff\\xfe\" into int64"},
      {"cpus: \"a\\tb\"\n", "line 1: cannot unmarshal !!str \"a\\tb\" into int64"},
      {"cpus: \"\\x01\"\n", "line 1: cannot unmarshal !!str \"\\x01\" into int64"},
      {"cpus: \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n",
       "line 1: cannot unmarshal !!str `\xc3\xa9\xc3\xa9\xc3\xa9...` into int64"},
      // An error inside an aliased value is reported at the anchor.
      {"drives:\n  - &d {file: a, size: 1}\n  - *d\n",
       "line 2: field size not found in type vm.Drive\n  line 2: field size not found in type vm.Drive"},
  };
  // The documents are C strings, so none of them can hold a NUL byte; NulByteIsRefusedWithItsLine
  // covers that with std::string.
  for (auto [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    // The table leaves out the heading and the first indent, which are added here, while an entry
    // of two lines carries its own second indent. The marker for success stays bare. want is a
    // pointer, so it is made a std::string before the comparison; otherwise the addresses would be
    // compared.
    std::string expected = std::string(want) == "<no error>" ? want : std::string("yaml: unmarshal errors:\n  ") + want;
    EXPECT_EQ(decodeError(yaml), expected);
  }
}

TEST(DecodeDefinition, EveryProblemOfTheDocumentInOneError) {
  // The trailing numbers are the lines of the document and have to be renumbered, along with the
  // expected text below, when a line is added.
  const char* yaml =
      "cpus: two\n"              // 1
      "ram: 2G\n"                // 2
      "drives:\n"                // 3
      "  - file: a.img\n"        // 4
      "    snapshot: perhaps\n"  // 5
      "    cahce: none\n"        // 6
      "boot:\n"                  // 7
      "  order: c\n"             // 8
      "  order: d\n"             // 9
      "ram: 4G\n"                // 10
      "nics:\n"                  // 11
      "  - tap: {bridge: br0}\n" // 12
      "    network:\n"           // 13
      "      routes:\n"          // 14
      "        - to: default\n"  // 15
      "          metric: high\n" // 16
      "vnc: 1\n";                // 17
  EXPECT_EQ(decodeError(yaml),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `two` into int64\n"
            "  line 5: cannot unmarshal !!str `perhaps` into bool\n"
            "  line 6: field cahce not found in type vm.Drive\n"
            "  line 9: mapping key \"order\" already defined at line 8\n"
            "  line 10: field ram already set in type vm.VirtualMachine\n"
            "  line 16: cannot unmarshal !!str `high` into int64\n"
            "  line 17: field vnc not found in type vm.VirtualMachine");
}

TEST(DecodeDefinition, EveryRepeatedBootKeyIsReportedOnceAgainstItsFirstUse) {
  EXPECT_EQ(decodeError("boot:\n  \"a\\tb\": 1\n  \"a\\tb\": 2\n  \"a\\tb\": 3\n  c: 4\n  c: 5\n"),
            "yaml: unmarshal errors:\n"
            "  line 3: mapping key \"a\\tb\" already defined at line 2\n"
            "  line 4: mapping key \"a\\tb\" already defined at line 2\n"
            "  line 6: mapping key \"c\" already defined at line 5");
}

TEST(DecodeDefinition, RepeatedBootKeysAmongManyAreReportedAgainstTheirFirstUse) {
  // Every key was compared with every key before it: the 80,000 boot options a definition of
  // under 1 MiB can hold took half a minute, these 40,000 some seconds.
  std::string yaml = "boot:\n";
  for (int i = 0; i < 40000; ++i) yaml += fmt::format("  k{}: v\n", i);
  auto vm = decode(yaml);
  ASSERT_TRUE(vm) << vm.error().Text();
  EXPECT_EQ(vm->boot.size(), 40000u);
  // Indexing adds an empty value for a missing key, which would then fail the comparison with "v".
  EXPECT_EQ(vm->boot["k39999"], "v");
  yaml += "  k7: again\n  k39999: again\n  k7: again\n";
  EXPECT_EQ(decodeError(yaml),
            "yaml: unmarshal errors:\n"
            "  line 40002: mapping key \"k7\" already defined at line 9\n"
            "  line 40003: mapping key \"k39999\" already defined at line 40001\n"
            "  line 40004: mapping key \"k7\" already defined at line 9");
}

TEST(DecodeDefinition, OnlyTheFirstDocumentIsRead) {
  // What follows the end of the first document is broken on purpose: an unknown field, unclosed
  // brackets, a flow mapping on the marker line itself, stray brackets after "...", and a tab as
  // indentation. Reading has to stop at the marker, or these would be reported as errors.
  for (const char* yaml : {
           "cpus: 2\n---\nbogus: 1\ncpus: x\n",
           "cpus: 2\n---\nram: [\n",
           "cpus: 2\n--- {\n",
           "cpus: 2\n...\n]]\n",
           "---\ncpus: 2\n---\n\t- : [\n",
       }) {
    SCOPED_TRACE(yaml);
    auto vm = decode(yaml);
    ASSERT_TRUE(vm) << vm.error().Text();
    EXPECT_EQ(vm->cpus, 2);
  }
}

// The strings are built with an explicit length because a C string ends at its first NUL, and the
// decoder would see just the text before it.
TEST(DecodeDefinition, NulByteIsRefusedWithItsLine) {
  // The YAML parser would call it an unknown escape, over two lines.
  for (const std::string& yaml : {std::string("cpus: 2\nram: \0\n", 16), std::string("cpus: 2\nram: \"a\0b\"\n", 19)})
    EXPECT_EQ(decodeError(yaml), "yaml: line 2: NUL byte in the document");
}

TEST(DecodeDefinition, NoDocumentIsEOF) {
  // Blank lines and comments do not begin a document. Adding "---" to them would, and would give
  // the defaults instead.
  for (const char* yaml : {"", "\n\n", "# only a comment\n\n  # and another\n"}) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(decodeError(yaml), "EOF");
  }
}

// Only the beginning of the message is compared, so the words after the line number are not fixed
// here. The unclosed list fixes no number either, since its error may be noticed on a later line
// than the one it began on.
TEST(DecodeDefinition, SyntaxErrorsNameTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"cpus: 2\nram: [2G\n", "yaml: line "},
      {"cpus: 2\nram: 2G\n  vnc: 1\n", "yaml: line 3: "},
      {"cpus: 2\ndrives: *nope\n", "yaml: line 2: "},
      // A missing closing quote must not swallow the rest of the file.
      {"boot: \"unterminated\ncpus: 2\n", "yaml: line 1: "},
      {"cpus: 2\nrun-as: 'qemu\n", "yaml: line 2: "},
      {"cpus: 2\nrun-as: !!str &u \"qemu\\\"\n", "yaml: line 2: "},
      // An alias inside the value it names would never end.
      {"cpus: 2\nadditional-args: &a [x, *a]\n", "yaml: line 2: "},
  };
  for (auto [yaml, prefix] : cases) {
    SCOPED_TRACE(yaml);
    std::string err = decodeError(yaml);
    EXPECT_TRUE(err.starts_with(prefix)) << err;
  }
  // 200,000 brackets fit well within the size allowed for a definition, so the depth needs a limit
  // of its own; handling such nesting by recursion could use up the stack.
  std::string deep = "cpus: 2\nadditional-args: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  EXPECT_EQ(decodeError(deep), "yaml: line 2: nesting too deep");
}

TEST(DecodeDefinition, AliasBombIsRefused) {
  // Nine levels of ten aliases each would stand for a billion strings.
  std::string yaml = "additional-args:\n  - &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // a0 holds ten strings and each level repeats the one before ten times, so a8 stands for 10^9.
  // The text itself stays under 1 KiB, so a limit on the size of the document would not catch it;
  // the nodes have to be counted as if the aliases were written out.
  for (int i = 1; i <= 8; ++i) {
    // An alias can only name an anchor that came before it, so each level refers to the previous
    // one.
    std::string ref = fmt::format("*a{}", i - 1);
    yaml += fmt::format("  - &a{} [{}]\n", i, fmt::join(std::vector<std::string>(10, ref), ", "));
  }
  EXPECT_EQ(decodeError(yaml), "yaml: document holds too many nodes once its aliases are expanded");
}

TEST(DecodeDefinition, AliasChainIsNoDeeperThanTheTextMayNest) {
  // Each list holds the one before it: flat in the text, but 45,000 levels deep through its aliases,
  // which overflowed the stack when the tree was taken apart. A chain of 300 is decoded as usual.
  auto chain = [](int n) {
    std::string yaml = "additional-args:\n  - &a0 [x]\n";
    // List i is on line i + 2 and stands for i + 1 lists inside one another, although its text
    // shows a single pair of brackets.
    for (int i = 1; i < n; ++i) yaml += fmt::format("  - &a{} [*a{}]\n", i, i - 1);
    return yaml;
  };
  const std::string deep = chain(45000);
  // Makes sure the chain is short enough to be a definition. Its longest lines take 22 bytes, so
  // 45,000 of them stay below 990,000 bytes; a longer chain may break this bound.
  ASSERT_LE(deep.size(), kMaxDefinitionSize);
  EXPECT_EQ(decodeError(deep), "yaml: line 1001: nesting too deep once aliases are expanded");
  EXPECT_TRUE(decodeError(chain(300)).starts_with("yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"));
}

TEST(DecodeDefinition, AliasesOfLongTextsAreBounded) {
  // Two thousand references to a text of 1,000 bytes, as values and as keys: the decoder would
  // copy each (into the list, into one error line per key), far more than the document holds.
  const std::string text(1000, 'x');
  // 2,000 references of 1,000 bytes come to 2,000,000 bytes, from a document of about 10,000. The
  // second text uses the alias as a mapping key; the space before the colon keeps the colon out of
  // the alias name.
  for (const std::string& yaml : {
           fmt::format("ram: &t {}\nadditional-args: [{}]\n", text, fmt::join(std::vector<std::string>(2000, "*t"), ", ")),
           fmt::format("ram: &t {}\ncloud-init: {{{}}}\n", text, fmt::join(std::vector<std::string>(2000, "*t : 1"), ", ")),
       }) {
    EXPECT_EQ(decodeError(yaml), "yaml: document holds too much text once its aliases are expanded");
  }
  // A few references are ordinary.
  auto vm = decode(fmt::format("ram: &t {}\nadditional-args: [*t, *t, *t]\n", text));
  ASSERT_TRUE(vm) << vm.error().Text();
  // Within the limit, each reference gives the full anchored text.
  EXPECT_EQ(vm->additionalArgs, std::vector<std::string>(3, text));
}

// --- loading from files ---

class TempDir {
 public:
  // mkdtemp puts a unique suffix in place of the X's, so tests running at the same time do not
  // share a directory.
  TempDir() {
    char tmpl[] = "/tmp/vmdefXXXXXX";
    dir = mkdtemp(tmpl);
  }
  // Also runs when an ASSERT leaves the test early, so the directory goes away after a failure
  // too.
  ~TempDir() { std::filesystem::remove_all(dir); }
  const std::string& path() const { return dir; }
  // Creates the directories in name first, so "vms/db.prod.yml" works, and replaces a file already
  // there. The stream is a temporary closed at the end of its statement, so the text is complete
  // when the path is returned.
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = dir + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string dir;
};

// Counts the entries of /proc/self/fd. These include ".", ".." and the descriptor opendir itself
// holds, so the number is too high by three on each call; compare two counts and do not read one
// alone.
int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST(DefinitionName, LastElementWithoutItsExtension) {
  // Trailing slashes are dropped before the last element is taken, and only the last extension is
  // cut, so web.prod.yaml gives web.prod. For ".yml" nothing is left, and LoadDefinition refuses
  // that as an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"/etc/vms/web.yml", "web"}, {"web.prod.yaml", "web.prod"}, {"web", "web"},
      {".yml", ""},                {"vms/.yml", ""},              {"vms/db.prod.yml", "db.prod"},
      {"vms/web.yml/", "web"},     {"vms/web//", "web"},          {"", ""},
      {"/", "/"},                  {"web.", "web"},               {"a/b.c/d", "d"},
  };
  for (auto [file, name] : cases) EXPECT_EQ(DefinitionName(file), name) << file;
}

TEST(LoadDefinition, ExampleDefinition) {
  // The file comes from the source tree, so a change to the example needs the same change in the
  // record below.
  std::string file = std::string(VMKILN_SOURCE_DIR) + "/examples/web.yml";
  EXPECT_EQ(DefinitionName(file), "web");
  auto loaded = LoadDefinition(file);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // Designated initializers must follow the order in which the fields are declared. A field not
  // named here keeps its default, and the comparison then requires the example to leave it at that
  // default too.
  const Definition want{
      .systemTarget = "x86_64",
      .machineType = "q35",
      .runAs = "nobody",
      .enableKvm = true,
      .qmpTimeout = 10,
      .shutdownTimeout = 60,
      .backupDir = "/var/backups/vms",
      .backupConfig = "backup/web.conf",
      .backupTimeout = 3600,
      .backupMode = "incremental",
      .backupFullEvery = 6,
      .backupSpeed = 209715200,
      .boot = {{"order", "c"}, {"menu", "off"}},
      .drives = {{.file = "web.qcow2", .interface = "virtio", .media = "disk", .snapshot = false, .cache = "none",
                  .format = "qcow2", .backup = true},
                 {.file = "/srv/iso/rescue.iso", .interface = "ide", .media = "cdrom", .snapshot = true, .format = "raw", .backup = false}},
      .nics = {{.tap = Tap{.bridge = "br0", .macAddress = "52:54:00:12:34:56", .model = "virtio-net-pci"},
                .network = {.addresses = {"192.0.2.10/24", "2001:db8::10/64"},
                            .routes = {{.to = "0.0.0.0/0", .via = "192.0.2.1", .metric = 0, .onLink = false},
                                       {.to = "198.51.100.0/24", .via = "192.0.2.254", .metric = 100, .onLink = true}},
                            .nameServers = NameServers{.search = {"example.net"},
                                                             .addresses = {"192.0.2.53", "2001:db8::53"}},
                            .dnsmasqSkip = false}},
               {.tap = Tap{.bridge = "br1", .macAddress = "52:54:00:12:34:57", .model = "e1000"}, .network = {.dnsmasqSkip = true}}},
      .cpuModel = "host",
      .cpus = 2,
      .ram = "2G",
      .vncDisplay = "127.0.0.1:5",
      .cloudInit = CloudInit{.instanceId = "web-2024-01",
                                   .vendorData = "cloud-init/vendor-data",
                                   .userData = "cloud-init/web.user-data"},
      .dnsmasqHostsdir = "/run/dnsmasq/hosts.d",
      .healthchecksPingUrl = "https://hc-ping.example.net/6f1c2a4e-0b7d-4e2a-9f3b-1c2d3e4f5a6b",
      .additionalArgs = {"-device", "virtio-rng-pci"},
  };
  // The comparison covers the whole record but does not say which field differs, so the message
  // names the likely cause.
  EXPECT_TRUE(*loaded == want) << "the example definition does not load as the record written here";
}

// The least a definition needs to be run: one drive and one NIC.
const std::string kRunnable =
    "drives: [{file: a.img}]\nnics: [{tap: {bridge: br0, mac-address: '52:54:00:12:34:56'}}]\n";

TEST(LoadDefinition, Outcomes) {
  TempDir dir;
  const std::string& d = dir.path();
  struct Case {
    // No case has an empty file, so each path is built below the temporary directory.
    std::string file;  // relative to the temporary directory unless empty
    // A text beginning with "!" is an instruction: "!mkdir" and "!mkfifo" create that kind of
    // entry, and a lone "!" creates nothing.
    std::string text;  // written to `file` unless it begins with "!"
    std::string error; // "" for success
  };
  // The cases fix an order of checks: the name, then the file, then decoding, then the values.
  // Among the values the backup rule comes before the drives, since nobackup.yml has no drives and
  // still gets the backup error. An empty ping URL counts as one not set.
  const Case cases[] = {
      {"web.yml", kRunnable, ""},
      {"db.prod.yml", kRunnable + "cpus: 2\n", ""},
      {"backup.yml", kRunnable + "backup-config: b.conf\nhealthchecks-ping-url: http://127.0.0.1/x\nbackup-dir: b\n", ""},
      {"ping-only.yml", kRunnable + "healthchecks-ping-url: http://127.0.0.1/x\n", ""},
      // Every value is checked when the definition loads, before anything on the host changes.
      {"nodrive.yml", "{}", "vm: drive: at least one drive must be defined"},
      {"cache.yml", "drives: [{file: a.img, cache: sometimes}]\nnics: [{tap: {bridge: br0}}]\n",
       "qemu: drive.cache: invalid value: \"sometimes\""},
      {"nobackupdir.yml", kRunnable + "backup-config: b.conf\nhealthchecks-ping-url: http://127.0.0.1/x\n",
       "vm: backup: directory not set"},
      {"nobackup.yml", "backup-config: b.conf\n", "vm: backups enabled and healthchecks ping url not set"},
      {"incremental.yml", kRunnable + "backup-mode: incremental\nbackup-full-every: 0\nbackup-speed: 1048576\n", ""},
      {"mode.yml", kRunnable + "backup-mode: differential\n", "vm: backup-mode: invalid value: \"differential\""},
      {"every.yml", kRunnable + "backup-full-every: -1\n", "vm: backup-full-every: -1 is negative"},
      {"speed.yml", kRunnable + "backup-speed: -5\n", "vm: backup-speed: -5 is negative"},
      {"nobackup2.yml", "backup-config: b.conf\nhealthchecks-ping-url: ''\ndrives: [{file: a}]\n",
       "vm: backups enabled and healthchecks ping url not set"},
      // Decoding problems come before the backup rule.
      {"both.yml", "backup-config: b.conf\ncpus: x\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `x` into int64"},
      {"empty.yml", "", "EOF"},
      {"comments.yml", "# nothing\n", "EOF"},
      {"missing.yml", "!", "open " + d + "/missing.yml: no such file or directory"},
      // The name is checked before the file is opened.
      {"nowhere/.yml", "!", "vm: name is empty"},
      {".yml", "cpus: 2\n", "vm: name is empty"},
      {"sub/", "!mkdir", "read " + d + "/sub/: is a directory"},
      {"web.yml/", "!", "open " + d + "/web.yml/: not a directory"},
      // Only a regular file: a FIFO nobody writes to must not hold the launcher.
      {"fifo.yml", "!mkfifo", "read " + d + "/fifo.yml: not a regular file"},
  };
  // Taken before the first load, so the comparison after the loop covers failed loads as well as
  // successful ones.
  int before = openDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = d + "/" + c.file;
    if (c.text == "!mkdir") {
      std::filesystem::create_directories(path);
    } else if (c.text == "!mkfifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (!c.text.starts_with("!")) {
      // The files stay in place between cases, and "web.yml/" relies on that: the first case wrote
      // web.yml, so the trailing slash gives "not a directory". Without that file the reason would
      // be that it does not exist.
      dir.write(c.file, c.text);
    }
    auto vm = LoadDefinition(path);
    if (c.error.empty()) {
      ASSERT_TRUE(vm) << vm.error().Text();
    } else {
      ASSERT_FALSE(vm);
      EXPECT_EQ(vm.error().Text(), c.error);
    }
  }
  // A load that fails after opening its file, as for the decoding errors and the FIFO, must still
  // close it.
  EXPECT_EQ(openDescriptors(), before) << "a definition file was left open";
  auto missing = LoadDefinition(d + "/missing.yml");
  ASSERT_FALSE(missing);
  // The errno is kept beside the text, so a caller can recognise a missing file without comparing
  // messages.
  EXPECT_TRUE(missing.error().HasErrno(ENOENT));
}

TEST(LoadDefinition, RelativePathIsKeptAsGiven) {
  TempDir dir;
  dir.write("vms/db.prod.yml", kRunnable + "ram: 1G\n");
  // Remembered because chdir changes the directory of the whole process.
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto vm = LoadDefinition("vms/db.prod.yml");
  // Changes back before the result is checked. A failing ASSERT on vm would otherwise leave the
  // test with the process still in a directory that the destructor of dir removes.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_TRUE(vm) << vm.error().Text();
  EXPECT_EQ(DefinitionName("vms/db.prod.yml"), "db.prod");
  EXPECT_EQ(vm->ram, "1G");
}

}  // namespace
}  // namespace vmkiln::definition

namespace vmkiln::definition {
namespace {

TEST(DefinitionRules, AddressesAndNames) {
  // The prefix length is optional and its range depends on the family: 0 to 32 for IPv4 and up to
  // 128 for IPv6, both ends included.
  for (const char* ok : {"192.0.2.10", "192.0.2.10/24", "0.0.0.0/0", "255.255.255.255/32", "fd00::10/64", "::1",
                         "2001:db8::1/128", "::ffff:192.0.2.1/96"})
    EXPECT_TRUE(ValidAddress(ok)) << ok;
  // The prefix must be plain digits without a sign or leading zeros, so /0024 is refused although
  // it would read as 24. Spaces and line feeds are refused because an address can go into a hosts
  // file, where a line feed would begin another entry and a space would add a name.
  for (const char* bad : {"", "192.0.2.10/33", "fd00::1/129", "192.0.2.10/", "192.0.2.10/-1", "192.0.2.10/+8",
                          "192.0.2.10/0024", "192.0.2.10\n10.0.0.1 evil", "192.0.2.10 web", "web.example", "1.2.3",
                          "192.0.2.10/24/8", " 192.0.2.10", "fd00::1%eth0"})
    EXPECT_FALSE(ValidAddress(bad)) << bad;

  // The longest name here has 15 characters, which is what Linux allows for an interface; its
  // 16-byte buffer also holds the terminating NUL.
  for (const char* ok : {"br0", "vmbr-lan_1", "b0123456789abcd", "a.b"}) EXPECT_TRUE(ValidBridgeName(ok)) << ok;
  // One character more, 16, is refused. The name with a NUL is built with its length of 4 so that
  // the rule sees the bytes behind the NUL; as a C string it would be the valid "br".
  for (const std::string& bad : {std::string(""), std::string("b0123456789abcde"), std::string("br\0x", 4),
                                 std::string("a/b"), std::string("a b"), std::string("a\tb"), std::string("a:1"),
                                 std::string("."), std::string("..")})
    EXPECT_FALSE(ValidBridgeName(bad)) << bad;

  // Dots at either end and a comma are accepted, and so is UTF-8. That literal is split because
  // the b would otherwise be read as another digit of the hex escape.
  for (const char* ok : {"web", "web.prod", "a,b", "w\xc3\xa9" "b", "..a", "a.."}) EXPECT_TRUE(CheckName(ok)) << ok;
  // Only names that are exactly "." or ".." are refused for their dots. Control characters appear
  // escaped in the message, so a line feed in a name does not split the error over two lines.
  const std::pair<std::string, std::string> bad[] = {
      {"", "vm: name is empty"},
      {".", "vm: invalid name \".\""},
      {"..", "vm: invalid name \"..\""},
      {"a\nb", "vm: invalid name \"a\\nb\""},
      {"a\x7f", "vm: invalid name \"a\\x7f\""},
  };
  for (const auto& [name, error] : bad) {
    auto st = CheckName(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Text(), error);
  }
}

TEST(DefinitionRules, LoadRefusesWhatCannotBeRunSafely) {
  char tmpl[] = "/tmp/vmdefXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string drive = "drives: [{file: a.img}]\n";
  const std::string tap = "tap: {bridge: br0, mac-address: '52:54:00:12:34:56'}";
  // An empty error means the text must load. Addresses are checked only when dnsmasq-hostsdir is
  // set and the NIC does not skip dnsmasq. The forbidden option is found behind other arguments
  // and with one dash or two. The message counts NICs from 1. The size limit is inclusive: 1048576
  // bytes are read, one more is refused before decoding.
  const std::pair<std::string, std::string> cases[] = {
      {drive + "dnsmasq-hostsdir: h\nnics: [{" + tap + ", network: {addresses: [192.0.2.1/24, \"1.2.3.4 x\"]}}]\n",
       "vm: nic 1: network.addresses: invalid address \"1.2.3.4 x\""},
      // Addresses that go into no hosts file are the guest's business.
      {drive + "nics: [{" + tap + ", network: {addresses: [\"1.2.3.4 x\"]}}]\n", ""},
      {drive + "dnsmasq-hostsdir: h\nnics: [{" + tap + ", network: {addresses: [x], dnsmasq-skip: true}}]\n", ""},
      {kRunnable + "additional-args: [-m, 1G, -daemonize]\n",
       "vm: additional-args: -daemonize is not supported: vmkiln supervises QEMU itself"},
      {kRunnable + "additional-args: [--daemonize]\n",
       "vm: additional-args: --daemonize is not supported: vmkiln supervises QEMU itself"},
      {std::string(kMaxDefinitionSize, '#'), ""},
      {std::string(kMaxDefinitionSize + 1, '#'),
       "vm: " + dir + "/web.yml: larger than 1048576 bytes, not a definition"},
  };
  // The trace is cut to 60 characters because two of the texts are about 1 MiB long.
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    // Each case overwrites the same file, which is why the expected size error can name web.yml.
    std::ofstream(dir + "/web.yml") << text;
    auto got = LoadDefinition(dir + "/web.yml");
    // The text of exactly the largest size has an empty error in the table but cannot load, so it
    // is told apart by its length. Getting EOF and not the size error shows that the limit let it
    // through.
    if (error.empty() && text.size() == kMaxDefinitionSize) {
      ASSERT_FALSE(got);  // only comments: no document, but read whole
      EXPECT_EQ(got.error().Text(), "EOF");
    } else if (error.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), error);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vmkiln::definition
