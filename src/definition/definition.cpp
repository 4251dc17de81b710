// Loading the definition file: the VM name from the path, and the strict decoding of the first YAML
// document into the record whose defaults are already in place.

#include "definition/definition.h"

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
#include "definition/validate.h"
#include "definition/yaml_tree.h"

namespace vmkiln::definition {
namespace {

using Kind = YamlKind;
using Node = YamlNode;

class Decoder;

// What a text key takes beyond its kind: what its empty value stands for (when the record's own
// default is empty) and the only values it takes (none: any).
struct TextRule {
  std::string_view fallback;
  std::span<const std::string_view> values;
};

// One key of a record: its name in the file, how its value lands in the record, and how it is
// described in DefinitionKeys.
template <class T>
struct Field {
  std::string_view key;
  void (*decode)(Decoder&, const Node&, T&);
  void (*describe)(const std::string& path, const TextRule& rule, std::vector<DefinitionKey>& out);
  TextRule rule;
  // The member's text, for a text key; null for the others.
  const std::string* (*text)(const T&);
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

// The key at `path` whose member type is V and whose record default is `fallback`, and the keys
// below it.
template <class V>
void describe(const std::string& path, const V& fallback, const TextRule& rule, std::vector<DefinitionKey>& out) {
  if constexpr (std::is_same_v<V, std::string>) {
    out.push_back({path, "string", fallback.empty() ? std::string(rule.fallback) : fallback,
                   std::vector<std::string>(rule.values.begin(), rule.values.end())});
  } else if constexpr (std::is_same_v<V, int64_t>) {
    out.push_back({path, "int64", std::to_string(fallback), {}});
  } else if constexpr (std::is_same_v<V, bool>) {
    out.push_back({path, "bool", fallback ? "true" : "false", {}});
  } else if constexpr (std::is_same_v<V, std::map<std::string, std::string>>) {
    out.push_back({path, "map[string]string", "", {}});
  } else if constexpr (isOptional<V>) {
    out.push_back({path, TypeName<typename V::value_type>::get(), "", {}});
    describeRecord<typename V::value_type>(path + ".", out);
  } else if constexpr (isVector<V>) {
    out.push_back({path, TypeName<V>::get(), "", {}});
    if constexpr (IsRecord<typename V::value_type>) describeRecord<typename V::value_type>(path + "[].", out);
  } else {
    out.push_back({path, TypeName<V>::get(), "", {}});
    describeRecord<V>(path + ".", out);
  }
}

// Decodes nodes into the record's field types. Problems are collected, not returned: decoding goes
// on past a bad value so that one load reports every problem of the document.
class Decoder {
 public:
  std::vector<std::string> errors;

  void cannot(const Node& n, std::string_view into) {
    std::string value;
    if (n.kind != Kind::Sequence && n.kind != Kind::Map) {
      // Values of more than 10 bytes are cut to 7 (never inside a character); a value that is not
      // plain text is quoted instead of put in backquotes.
      const std::string_view v = n.value.size() > 10 ? base::CutAtCharacter(n.value, 7) : std::string_view(n.value);
      const std::string_view more = n.value.size() > 10 ? "..." : "";
      const std::string shown = base::Shown(v);
      value = shown == v ? fmt::format(" `{}{}`", v, more) : fmt::format(" {}{}", shown, more);
    }
    errors.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.line, n.tag, value, into));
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
      auto f = std::find_if(fields.begin(), fields.end(),
                            [&](const Field<T>& candidate) { return candidate.key == k.value; });
      if (f == fields.end()) {
        errors.push_back(fmt::format("line {}: field {} not found in type {}", k.line, base::Shown(k.value), type));
        continue;
      }
      size_t idx = static_cast<size_t>(f - fields.begin());
      if (done[idx]) {
        errors.push_back(fmt::format("line {}: field {} already set in type {}", k.line, base::Shown(k.value), type));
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
// member's type; a text member may carry its TextRule.
template <auto M>
constexpr Field<typename MemberOf<decltype(M)>::Class> field(std::string_view key, TextRule rule = {}) {
  using C = typename MemberOf<decltype(M)>::Class;
  using V = std::remove_cvref_t<decltype(C{}.*M)>;
  const std::string* (*text)(const C&) = nullptr;
  if constexpr (std::is_same_v<V, std::string>) text = [](const C& r) { return &(r.*M); };
  return {key, [](Decoder& d, const Node& n, C& r) { d.decode(n, r.*M); },
          [](const std::string& path, const TextRule& textRule, std::vector<DefinitionKey>& out) {
            describe(path, C{}.*M, textRule, out);
          },
          rule, text};
}

template <>
struct Record<Tap> {
  static constexpr std::string_view name = "vm.Tap";
  static constexpr Field<Tap> fields[] = {
      field<&Tap::bridge>("bridge"),
      field<&Tap::macAddress>("mac-address"),
      field<&Tap::model>("model", {.fallback = kDefaultNicModel, .values = {}}),
  };
};

template <>
struct Record<Route> {
  static constexpr std::string_view name = "vm.Route";
  static constexpr Field<Route> fields[] = {
      field<&Route::to>("to"),
      field<&Route::via>("via"),
      field<&Route::metric>("metric"),
      field<&Route::onLink>("on-link"),
  };
};

template <>
struct Record<NameServers> {
  static constexpr std::string_view name = "vm.NameServers";
  static constexpr Field<NameServers> fields[] = {
      field<&NameServers::search>("search"),
      field<&NameServers::addresses>("addresses"),
  };
};

template <>
struct Record<Network> {
  static constexpr std::string_view name = "vm.Network";
  static constexpr Field<Network> fields[] = {
      field<&Network::addresses>("addresses"),
      field<&Network::routes>("routes"),
      field<&Network::nameServers>("nameservers"),
      field<&Network::dnsmasqSkip>("dnsmasq-skip"),
  };
};

template <>
struct Record<NIC> {
  static constexpr std::string_view name = "vm.NIC";
  static constexpr Field<NIC> fields[] = {
      field<&NIC::tap>("tap"),
      field<&NIC::network>("network"),
  };
};

template <>
struct Record<Drive> {
  static constexpr std::string_view name = "vm.Drive";
  static constexpr Field<Drive> fields[] = {
      field<&Drive::file>("file"),
      field<&Drive::interface>("interface", {.fallback = kDefaultDriveInterface, .values = kDriveInterfaces}),
      field<&Drive::media>("media", {.fallback = kDefaultDriveMedia, .values = kDriveMedia}),
      field<&Drive::snapshot>("snapshot"),
      field<&Drive::cache>("cache", {.fallback = kDefaultDriveCache, .values = kDriveCaches}),
      field<&Drive::format>("format"),
      field<&Drive::backup>("backup"),
  };
};

template <>
struct Record<CloudInit> {
  static constexpr std::string_view name = "vm.CloudInit";
  static constexpr Field<CloudInit> fields[] = {
      field<&CloudInit::instanceId>("instance-id"),
      field<&CloudInit::vendorData>("vendor-data"),
      field<&CloudInit::userData>("user-data"),
  };
};

template <>
struct Record<Definition> {
  static constexpr std::string_view name = "vm.VirtualMachine";
  static constexpr Field<Definition> fields[] = {
      field<&Definition::systemTarget>("system-target"),
      field<&Definition::machineType>("machine-type"),
      field<&Definition::runAs>("run-as"),
      field<&Definition::enableKvm>("enable-kvm"),
      field<&Definition::qmpTimeout>("qmp-timeout"),
      field<&Definition::shutdownTimeout>("shutdown-timeout"),
      field<&Definition::backupDir>("backup-dir"),
      field<&Definition::backupConfig>("backup-config"),
      field<&Definition::backupTimeout>("backup-timeout"),
      field<&Definition::backupMode>("backup-mode", {.fallback = kDefaultBackupMode, .values = kBackupModes}),
      field<&Definition::backupFullEvery>("backup-full-every"),
      field<&Definition::backupSpeed>("backup-speed"),
      field<&Definition::guestAgent>("guest-agent"),
      field<&Definition::guestAgentTimeout>("guest-agent-timeout"),
      field<&Definition::console>("console"),
      field<&Definition::consoleLogSize>("console-log-size"),
      field<&Definition::boot>("boot"),
      field<&Definition::drives>("drives"),
      field<&Definition::nics>("nics"),
      field<&Definition::cpuModel>("cpu-model"),
      field<&Definition::cpus>("cpus"),
      field<&Definition::ram>("ram"),
      field<&Definition::vncDisplay>("vnc-display"),
      field<&Definition::cloudInit>("cloud-init"),
      field<&Definition::dnsmasqHostsdir>("dnsmasq-hostsdir"),
      field<&Definition::healthchecksPingUrl>("healthchecks-ping-url"),
      field<&Definition::additionalArgs>("additional-args"),
  };
};

template <IsRecord T>
void describeRecord(const std::string& prefix, std::vector<DefinitionKey>& out) {
  for (const auto& f : Record<T>::fields) f.describe(prefix + std::string(f.key), f.rule, out);
}

template <IsRecord T>
std::vector<UnlistedValue> unlistedValues(const T& record) {
  std::vector<UnlistedValue> out;
  for (const auto& f : Record<T>::fields) {
    if (f.rule.values.empty() || !f.text) continue;
    const std::string& v = *f.text(record);
    if (!v.empty() && std::find(f.rule.values.begin(), f.rule.values.end(), v) == f.rule.values.end())
      out.push_back({f.key, v});
  }
  return out;
}

}  // namespace

std::vector<UnlistedValue> UnlistedValues(const Drive& drive) { return unlistedValues(drive); }
std::vector<UnlistedValue> UnlistedValues(const Definition& def) { return unlistedValues(def); }

bool Incremental(const Definition& def) { return def.backupMode == "incremental"; }
std::vector<UnlistedValue> UnlistedValues(const Tap& tap) { return unlistedValues(tap); }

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
  const auto root = TRY(ParseFirstDocument(text));
  Decoder d;
  d.decode(*root, def);
  if (d.errors.empty()) return {};
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& e : d.errors) msg += "\n  " + e;
  return base::Fail(std::move(msg));
}

base::Result<Definition> ReadDefinition(const std::string& file) {
  TRY(CheckName(DefinitionName(file)));
  // Only a regular file: a FIFO or a device would make the launcher wait or read without end.
  auto text = base::ReadRegularFile(file, kMaxDefinitionSize);
  if (!text) {
    if (text.error().HasErrno(EFBIG))
      return base::Fail(base::Error::WithErrno(
          fmt::format("vm: {}: larger than {} bytes, not a definition", file, kMaxDefinitionSize), EFBIG));
    return base::Fail(text.error());
  }
  Definition def;
  TRY(DecodeDefinition(*text, def));
  return def;
}

base::Result<Definition> LoadDefinition(const std::string& file) {
  auto def = TRY(ReadDefinition(file));
  if (auto problems = Validate(def, DefinitionName(file)); !problems.empty())
    return base::Fail(problems.front().error);
  return def;
}

std::chrono::nanoseconds DurationSeconds(int64_t s) {
  constexpr int64_t limit = 100LL * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp(s, -limit, limit));
}

}  // namespace vmkiln::definition
