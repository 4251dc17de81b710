// Loading the definition file: the VM name from the path, and the strict decoding of the first YAML
// document into the record whose defaults are already in place.

#include "vm/definition.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <span>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"
#include "vm/yaml_tree.h"

namespace vmkiln::vm {
namespace {

using yaml::Kind;
using yaml::Node;

class Decoder;

// One key of a record: its name in the file, how its value lands in the record, and how it is
// described in DefinitionKeys.
template <class T>
struct Field {
  std::string_view key;
  void (*decode)(Decoder&, const Node&, T&);
  void (*describe)(const std::string& path, std::vector<DefinitionKey>& out);
};

// What the decoder knows of each record type: its name in messages and its keys (specialised below).
template <class T>
struct Record;

template <class T>
concept IsRecord = requires { Record<T>::fields; };

// The type names that messages use for the values of each field type.
template <class T>
struct TypeName {
  static std::string get() { return std::string(Record<T>::name); }
};
template <>
struct TypeName<std::string> {
  static std::string get() { return "string"; }
};
template <class T>
struct TypeName<std::vector<T>> {
  static std::string get() { return "[]" + TypeName<T>::get(); }
};

template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool isVector = false;
template <class T>
inline constexpr bool isVector<std::vector<T>> = true;

template <IsRecord T>
void describeRecord(const std::string& prefix, std::vector<DefinitionKey>& out);

// The key at `path` whose member type is V and whose default is `fallback`, and the keys below it.
template <class V>
void describe(const std::string& path, const V& fallback, std::vector<DefinitionKey>& out) {
  if constexpr (std::is_same_v<V, std::string>) {
    out.push_back({path, "string", fallback});
  } else if constexpr (std::is_same_v<V, int64_t>) {
    out.push_back({path, "int64", std::to_string(fallback)});
  } else if constexpr (std::is_same_v<V, bool>) {
    out.push_back({path, "bool", fallback ? "true" : "false"});
  } else if constexpr (std::is_same_v<V, std::map<std::string, std::string>>) {
    out.push_back({path, "map[string]string", ""});
  } else if constexpr (isOptional<V>) {
    out.push_back({path, TypeName<typename V::value_type>::get(), ""});
    describeRecord<typename V::value_type>(path + ".", out);
  } else if constexpr (isVector<V>) {
    out.push_back({path, TypeName<V>::get(), ""});
    if constexpr (IsRecord<typename V::value_type>) describeRecord<typename V::value_type>(path + "[].", out);
  } else {
    out.push_back({path, TypeName<V>::get(), ""});
    describeRecord<V>(path + ".", out);
  }
}

// Decodes nodes into the record's field types. Problems are collected, not returned: decoding goes
// on past a bad value so that one load reports every problem of the document.
class Decoder {
 public:
  std::vector<std::string> errors;

  void cannot(const Node& n, std::string_view into) {
    std::string shown;
    if (n.kind != Kind::Sequence && n.kind != Kind::Map) {
      std::string_view v = n.value;
      shown = v.size() > 10 ? fmt::format(" `{}...`", v.substr(0, 7)) : fmt::format(" `{}`", v);
    }
    errors.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.line, n.tag, shown, into));
  }

  // Any scalar gives its literal text; a null leaves the field as it was.
  void decode(const Node& n, std::string& out) {
    if (n.kind == Kind::Scalar) {
      out = n.value;
    } else if (n.kind != Kind::Null) {
      cannot(n, "string");
    }
  }

  void decode(const Node& n, int64_t& out) {
    if (n.kind == Kind::Null) return;
    if (n.kind == Kind::Scalar && n.tag == "!!int" && parseInt(n.value, out)) return;
    cannot(n, "int64");
  }

  void decode(const Node& n, bool& out) {
    if (n.kind == Kind::Null) return;
    if (n.kind == Kind::Scalar) {
      const std::string& v = n.value;
      if (n.tag == "!!bool") {
        if (v == "true" || v == "True" || v == "TRUE") return void(out = true);
        if (v == "false" || v == "False" || v == "FALSE") return void(out = false);
      } else if (n.tag == "!!str") {
        // The YAML 1.1 spellings administrators still write.
        for (auto t : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})
          if (v == t) return void(out = true);
        for (auto f : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})
          if (v == f) return void(out = false);
      }
    }
    cannot(n, "bool");
  }

  // A null list is an empty one; null elements are skipped.
  template <class T>
  void decode(const Node& n, std::vector<T>& out) {
    if (n.kind == Kind::Null) return out.clear();
    if (n.kind != Kind::Sequence) return cannot(n, TypeName<std::vector<T>>::get());
    std::vector<T> result;
    for (const auto& item : n.items) {
      if (item->kind == Kind::Null) continue;
      decode(*item, result.emplace_back());
    }
    out = std::move(result);
  }

  // A mapping with free keys. A repeated key is reported once per repeat, against its first use,
  // and then none of the mapping's entries is taken.
  void decode(const Node& n, std::map<std::string, std::string>& out) {
    if (n.kind == Kind::Null) return out.clear();
    if (n.kind != Kind::Map) return cannot(n, "map[string]string");
    size_t before = errors.size();
    // Each key's first use, looked up rather than searched for: a definition may hold tens of
    // thousands of keys.
    std::unordered_map<std::string_view, int> firstLine;
    for (size_t j = 0; j < n.items.size(); j += 2) {
      const Node& b = *n.items[j];
      if (b.kind != Kind::Scalar) continue;
      auto [first, isNew] = firstLine.try_emplace(b.value, b.line);
      if (!isNew)
        errors.push_back(fmt::format("line {}: mapping key {} already defined at line {}", b.line,
                                     base::Quote(b.value), first->second));
    }
    if (errors.size() > before) return;
    std::map<std::string, std::string> result;
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      const Node& k = *n.items[i];
      const Node& v = *n.items[i + 1];
      if (k.kind == Kind::Null) continue;
      if (k.kind != Kind::Scalar) {
        cannot(k, "string");
        continue;
      }
      if (v.kind == Kind::Scalar || v.kind == Kind::Null) {
        result[k.value] = v.value;
      } else {
        cannot(v, "string");
      }
    }
    out = std::move(result);
  }

  // A record that may be absent: a null makes it absent, a mapping makes it present.
  template <IsRecord T>
  void decode(const Node& n, std::optional<T>& out) {
    if (n.kind == Kind::Null) return out.reset();
    decode(n, out.emplace());
  }

  // Keys are matched exactly against the record's fields; each may be given once. A null leaves
  // `out` as it was.
  template <IsRecord T>
  void decode(const Node& n, T& out) {
    constexpr std::string_view type = Record<T>::name;
    const std::span<const Field<T>> fields = Record<T>::fields;
    if (n.kind == Kind::Null) return;
    if (n.kind != Kind::Map) return cannot(n, type);
    std::vector<bool> done(fields.size());
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      const Node& k = *n.items[i];
      if (k.kind == Kind::Null) continue;
      if (k.kind != Kind::Scalar) {
        cannot(k, "string");
        continue;
      }
      auto f = std::find_if(fields.begin(), fields.end(), [&](const Field<T>& f) { return f.key == k.value; });
      if (f == fields.end()) {
        errors.push_back(fmt::format("line {}: field {} not found in type {}", k.line, k.value, type));
        continue;
      }
      size_t idx = static_cast<size_t>(f - fields.begin());
      if (done[idx]) {
        errors.push_back(fmt::format("line {}: field {} already set in type {}", k.line, k.value, type));
        continue;
      }
      done[idx] = true;
      f->decode(*this, *n.items[i + 1], out);
    }
  }

 private:
  // Decimal with an optional sign, 0x hexadecimal or 0o octal, within int64.
  static bool parseInt(std::string_view s, int64_t& out) {
    int base = 10;
    bool negative = false;
    if (s.starts_with("0x")) {
      base = 16, s.remove_prefix(2);
    } else if (s.starts_with("0o")) {
      base = 8, s.remove_prefix(2);
    } else if (s.starts_with("+")) {
      s.remove_prefix(1);
    } else {
      negative = s.starts_with("-");
    }
    // from_chars reads a leading minus itself; only a plain decimal may carry one.
    if (!negative && s.starts_with("-")) return false;
    if (s.empty()) return false;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    out = v;
    return true;
  }
};

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
};

// The field `key` of a record, decoded into the record's member `M` by the decoder's rule for that
// member's type.
template <auto M>
constexpr Field<typename MemberOf<decltype(M)>::Class> field(std::string_view key) {
  using C = typename MemberOf<decltype(M)>::Class;
  return {key, [](Decoder& d, const Node& n, C& r) { d.decode(n, r.*M); },
          [](const std::string& path, std::vector<DefinitionKey>& out) { describe(path, C{}.*M, out); }};
}

template <>
struct Record<TapRecord> {
  static constexpr std::string_view name = "vm.Tap";
  static constexpr Field<TapRecord> fields[] = {
      field<&TapRecord::Bridge>("bridge"),
      field<&TapRecord::MACAddr>("mac-address"),
      field<&TapRecord::Model>("model"),
  };
};

template <>
struct Record<RouteRecord> {
  static constexpr std::string_view name = "vm.Route";
  static constexpr Field<RouteRecord> fields[] = {
      field<&RouteRecord::To>("to"),
      field<&RouteRecord::Via>("via"),
      field<&RouteRecord::Metric>("metric"),
      field<&RouteRecord::OnLink>("on-link"),
  };
};

template <>
struct Record<NameServersRecord> {
  static constexpr std::string_view name = "vm.NameServers";
  static constexpr Field<NameServersRecord> fields[] = {
      field<&NameServersRecord::Search>("search"),
      field<&NameServersRecord::Addresses>("addresses"),
  };
};

template <>
struct Record<NetworkRecord> {
  static constexpr std::string_view name = "vm.Network";
  static constexpr Field<NetworkRecord> fields[] = {
      field<&NetworkRecord::Addresses>("addresses"),
      field<&NetworkRecord::Routes>("routes"),
      field<&NetworkRecord::NameServers>("nameservers"),
      field<&NetworkRecord::DnsmasqSkip>("dnsmasq-skip"),
  };
};

template <>
struct Record<NIC> {
  static constexpr std::string_view name = "vm.NIC";
  static constexpr Field<NIC> fields[] = {
      field<&NIC::Tap>("tap"),
      field<&NIC::Network>("network"),
  };
};

template <>
struct Record<Drive> {
  static constexpr std::string_view name = "vm.Drive";
  static constexpr Field<Drive> fields[] = {
      field<&Drive::File>("file"),       field<&Drive::Interface>("interface"), field<&Drive::Media>("media"),
      field<&Drive::Snapshot>("snapshot"), field<&Drive::Cache>("cache"),       field<&Drive::Format>("format"),
      field<&Drive::Backup>("backup"),
  };
};

template <>
struct Record<CloudInitRecord> {
  static constexpr std::string_view name = "vm.CloudInit";
  static constexpr Field<CloudInitRecord> fields[] = {
      field<&CloudInitRecord::InstanceId>("instance-id"),
      field<&CloudInitRecord::VendorData>("vendor-data"),
      field<&CloudInitRecord::UserData>("user-data"),
  };
};

template <>
struct Record<Definition> {
  static constexpr std::string_view name = "vm.VirtualMachine";
  static constexpr Field<Definition> fields[] = {
      field<&Definition::SystemTarget>("system-target"),
      field<&Definition::MachineType>("machine-type"),
      field<&Definition::RunAs>("run-as"),
      field<&Definition::EnableKVM>("enable-kvm"),
      field<&Definition::QMPTimeout>("qmp-timeout"),
      field<&Definition::ShutdownTimeout>("shutdown-timeout"),
      field<&Definition::BackupDir>("backup-dir"),
      field<&Definition::BackupConfig>("backup-config"),
      field<&Definition::BackupTimeout>("backup-timeout"),
      field<&Definition::Boot>("boot"),
      field<&Definition::Drives>("drives"),
      field<&Definition::NICs>("nics"),
      field<&Definition::CPUModel>("cpu-model"),
      field<&Definition::CPUs>("cpus"),
      field<&Definition::RAM>("ram"),
      field<&Definition::VNCDisplay>("vnc-display"),
      field<&Definition::CloudInit>("cloud-init"),
      field<&Definition::DnsmasqHostsdir>("dnsmasq-hostsdir"),
      field<&Definition::HealthchecksPingUrl>("healthchecks-ping-url"),
      field<&Definition::AdditionalArgs>("additional-args"),
  };
};

template <IsRecord T>
void describeRecord(const std::string& prefix, std::vector<DefinitionKey>& out) {
  for (const auto& f : Record<T>::fields) f.describe(prefix + std::string(f.key), out);
}

}  // namespace

std::vector<DefinitionKey> DefinitionKeys() {
  std::vector<DefinitionKey> out;
  describeRecord<Definition>("", out);
  return out;
}

std::string DefinitionName(std::string_view file) {
  std::string last = base::paths::Base(file);
  last.resize(last.size() - base::paths::Ext(last).size());
  return last;
}

base::Status DecodeDefinition(std::string_view text, Definition& def) {
  auto root = yaml::parseFirstDocument(text);
  if (!root) return base::Fail(root.error());
  Decoder d;
  d.decode(**root, def);
  if (d.errors.empty()) return {};
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& e : d.errors) msg += "\n  " + e;
  return base::Fail(std::move(msg));
}

base::Status CheckName(const std::string& name) {
  if (name.empty()) return base::Fail("vm: name is empty");
  // "." and ".." would make the run directory /run/vmkiln itself or /run; control characters would
  // reach QEMU's -name and every message.
  const bool control = std::any_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
  if (name == "." || name == ".." || control) return base::Fail("vm: invalid name " + base::Quote(name));
  return {};
}

bool ValidAddress(std::string_view text) {
  std::string addr(text.substr(0, text.find('/')));
  int maxPrefix;
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    maxPrefix = 32;
  } else if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    maxPrefix = 128;
  } else {
    return false;
  }
  if (addr.size() == text.size()) return true;
  std::string_view prefix = text.substr(addr.size() + 1);
  int value = -1;
  auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), value);
  return ec == std::errc() && end == prefix.data() + prefix.size() && !prefix.starts_with('+') &&
         prefix.size() <= 3 && value >= 0 && value <= maxPrefix;
}

bool ValidBridgeName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '\0' || c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r');
  });
}

base::Result<Definition> LoadDefinition(const std::string& file) {
  if (auto st = CheckName(DefinitionName(file)); !st) return base::Fail(st.error());
  auto text = base::ReadFile(file, kMaxDefinitionSize);
  if (!text) {
    if (text.error().HasErrno(EFBIG))
      return base::Fail(base::Error::WithErrno(
          fmt::format("vm: {}: larger than {} bytes, not a definition", file, kMaxDefinitionSize), EFBIG));
    return base::Fail(text.error());
  }
  Definition def;
  if (auto st = DecodeDefinition(*text, def); !st) return base::Fail(st.error());
  if (!def.BackupConfig.empty() && def.HealthchecksPingUrl.empty())
    return base::Fail("vm: backups enabled and healthchecks ping url not set");
  // Addresses become lines of dnsmasq hosts files: a line feed or anything but an address would
  // let a definition make any name resolve to anything.
  if (!def.DnsmasqHostsdir.empty()) {
    for (size_t i = 0; i < def.NICs.size(); ++i) {
      if (def.NICs[i].Network.DnsmasqSkip) continue;
      for (const auto& a : def.NICs[i].Network.Addresses)
        if (!ValidAddress(a))
          return base::Fail(fmt::format("vm: nic {}: network.addresses: invalid address {}", i + 1, base::Quote(a)));
    }
  }
  // A bridge name the kernel could not hold would be cut short or refused only at the tap device's
  // join, after devices exist (a NUL byte even made it name another bridge).
  for (size_t i = 0; i < def.NICs.size(); ++i) {
    const auto& tap = def.NICs[i].Tap;
    if (tap && !tap->Bridge.empty() && !ValidBridgeName(tap->Bridge))
      return base::Fail(fmt::format("vm: nic {}: tap.bridge: invalid bridge name {}", i + 1, base::Quote(tap->Bridge)));
  }
  // A QEMU that detaches is one the launcher can no longer supervise or stop.
  for (const auto& a : def.AdditionalArgs)
    if (a == "-daemonize" || a == "--daemonize")
      return base::Fail("vm: additional-args: " + a + " is not supported: vmkiln supervises QEMU itself");
  return def;
}

}  // namespace vmkiln::vm
