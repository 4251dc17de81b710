// Loading the definition file: the VM name from the path, and the strict decoding of the first YAML
// document into the record whose defaults are already in place.

#include "vm/definition.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <span>

#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"
#include "vm/vm.h"
#include "vm/yaml_tree.h"

namespace vmkiln::vm {
namespace {

using yaml::Kind;
using yaml::Node;

class Decoder;

// One key of a record: its name in the file and how its value lands in the record.
template <class T>
struct Field {
  std::string_view key;
  void (*decode)(Decoder&, const Node&, T&);
};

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
  void text(const Node& n, std::string& out) {
    if (n.kind == Kind::Scalar) {
      out = n.value;
    } else if (n.kind != Kind::Null) {
      cannot(n, "string");
    }
  }

  void integer(const Node& n, int64_t& out) {
    if (n.kind == Kind::Null) return;
    if (n.kind == Kind::Scalar && n.tag == "!!int" && parseInt(n.value, out)) return;
    cannot(n, "int64");
  }

  void boolean(const Node& n, bool& out) {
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
  void list(const Node& n, std::vector<T>& out, std::string_view type,
            void (*element)(Decoder&, const Node&, T&)) {
    if (n.kind == Kind::Null) return out.clear();
    if (n.kind != Kind::Sequence) return cannot(n, type);
    std::vector<T> result;
    for (const auto& item : n.items) {
      if (item->kind == Kind::Null) continue;
      element(*this, *item, result.emplace_back());
    }
    out = std::move(result);
  }

  void strings(const Node& n, std::vector<std::string>& out) {
    list<std::string>(n, out, "[]string", [](Decoder& d, const Node& item, std::string& s) { d.text(item, s); });
  }

  // A mapping with free keys. A repeated key is reported at each repeat against each earlier use,
  // and then none of the mapping's entries is taken.
  void stringMap(const Node& n, std::map<std::string, std::string>& out) {
    if (n.kind == Kind::Null) return out.clear();
    if (n.kind != Kind::Map) return cannot(n, "map[string]string");
    size_t before = errors.size();
    for (size_t i = 0; i < n.items.size(); i += 2) {
      const Node& a = *n.items[i];
      if (a.kind != Kind::Scalar) continue;
      for (size_t j = i + 2; j < n.items.size(); j += 2) {
        const Node& b = *n.items[j];
        if (b.kind == Kind::Scalar && b.value == a.value)
          errors.push_back(fmt::format("line {}: mapping key {} already defined at line {}", b.line,
                                       base::Quote(b.value), a.line));
      }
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

  // Keys are matched exactly against `fields`; each may be given once. A null leaves `out` as it was.
  template <class T>
  void record(const Node& n, T& out, std::string_view type, std::span<const Field<T>> fields) {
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

  // A record that may be absent: a null makes it absent, a mapping makes it present.
  template <class T>
  void optionalRecord(const Node& n, std::optional<T>& out, std::string_view type,
                      std::span<const Field<T>> fields) {
    if (n.kind == Kind::Null) return out.reset();
    record(n, out.emplace(), type, fields);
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

const Field<TapRecord> kTapFields[] = {
    {"bridge", [](Decoder& d, const Node& n, TapRecord& r) { d.text(n, r.Bridge); }},
    {"mac-address", [](Decoder& d, const Node& n, TapRecord& r) { d.text(n, r.MACAddr); }},
    {"model", [](Decoder& d, const Node& n, TapRecord& r) { d.text(n, r.Model); }},
};

const Field<RouteRecord> kRouteFields[] = {
    {"to", [](Decoder& d, const Node& n, RouteRecord& r) { d.text(n, r.To); }},
    {"via", [](Decoder& d, const Node& n, RouteRecord& r) { d.text(n, r.Via); }},
    {"metric", [](Decoder& d, const Node& n, RouteRecord& r) { d.integer(n, r.Metric); }},
    {"on-link", [](Decoder& d, const Node& n, RouteRecord& r) { d.boolean(n, r.OnLink); }},
};

const Field<NameServersRecord> kNameServersFields[] = {
    {"search", [](Decoder& d, const Node& n, NameServersRecord& r) { d.strings(n, r.Search); }},
    {"addresses", [](Decoder& d, const Node& n, NameServersRecord& r) { d.strings(n, r.Addresses); }},
};

const Field<NetworkRecord> kNetworkFields[] = {
    {"addresses", [](Decoder& d, const Node& n, NetworkRecord& r) { d.strings(n, r.Addresses); }},
    {"routes",
     [](Decoder& d, const Node& n, NetworkRecord& r) {
       d.list<RouteRecord>(n, r.Routes, "[]vm.Route", [](Decoder& d, const Node& n, RouteRecord& r) {
         d.record<RouteRecord>(n, r, "vm.Route", kRouteFields);
       });
     }},
    {"nameservers",
     [](Decoder& d, const Node& n, NetworkRecord& r) {
       d.optionalRecord<NameServersRecord>(n, r.NameServers, "vm.NameServers", kNameServersFields);
     }},
    {"dnsmasq-skip", [](Decoder& d, const Node& n, NetworkRecord& r) { d.boolean(n, r.DnsmasqSkip); }},
};

const Field<NIC> kNICFields[] = {
    {"tap", [](Decoder& d, const Node& n, NIC& r) { d.optionalRecord<TapRecord>(n, r.Tap, "vm.Tap", kTapFields); }},
    {"network",
     [](Decoder& d, const Node& n, NIC& r) { d.record<NetworkRecord>(n, r.Network, "vm.Network", kNetworkFields); }},
};

const Field<Drive> kDriveFields[] = {
    {"file", [](Decoder& d, const Node& n, Drive& r) { d.text(n, r.File); }},
    {"interface", [](Decoder& d, const Node& n, Drive& r) { d.text(n, r.Interface); }},
    {"media", [](Decoder& d, const Node& n, Drive& r) { d.text(n, r.Media); }},
    {"snapshot", [](Decoder& d, const Node& n, Drive& r) { d.boolean(n, r.Snapshot); }},
    {"cache", [](Decoder& d, const Node& n, Drive& r) { d.text(n, r.Cache); }},
    {"format", [](Decoder& d, const Node& n, Drive& r) { d.text(n, r.Format); }},
    {"backup", [](Decoder& d, const Node& n, Drive& r) { d.boolean(n, r.Backup); }},
};

const Field<CloudInitRecord> kCloudInitFields[] = {
    {"instance-id", [](Decoder& d, const Node& n, CloudInitRecord& r) { d.text(n, r.InstanceId); }},
    {"vendor-data", [](Decoder& d, const Node& n, CloudInitRecord& r) { d.text(n, r.VendorData); }},
    {"user-data", [](Decoder& d, const Node& n, CloudInitRecord& r) { d.text(n, r.UserData); }},
};

using VM = VirtualMachine;
const Field<VM> kVMFields[] = {
    {"system-target", [](Decoder& d, const Node& n, VM& r) { d.text(n, r.SystemTarget); }},
    {"machine-type", [](Decoder& d, const Node& n, VM& r) { d.text(n, r.MachineType); }},
    {"run-as", [](Decoder& d, const Node& n, VM& r) { d.text(n, r.RunAs); }},
    {"enable-kvm", [](Decoder& d, const Node& n, VM& r) { d.boolean(n, r.EnableKVM); }},
    {"qmp-timeout", [](Decoder& d, const Node& n, VM& r) { d.integer(n, r.QMPTimeout); }},
    {"shutdown-timeout", [](Decoder& d, const Node& n, VM& r) { d.integer(n, r.ShutdownTimeout); }},
    {"backup-dir", [](Decoder& d, const Node& n, VM& r) { d.text(n, r.BackupDir); }},
    {"backup-config", [](Decoder& d, const Node& n, VM& r) { d.text(n, r.BackupConfig); }},
    {"backup-timeout", [](Decoder& d, const Node& n, VM& r) { d.integer(n, r.BackupTimeout); }},
    {"boot", [](Decoder& d, const Node& n, VM& r) { d.stringMap(n, r.Boot); }},
    {"drives",
     [](Decoder& d, const Node& n, VM& r) {
       d.list<Drive>(n, r.Drives, "[]vm.Drive",
                     [](Decoder& d, const Node& n, Drive& r) { d.record<Drive>(n, r, "vm.Drive", kDriveFields); });
     }},
    {"nics",
     [](Decoder& d, const Node& n, VM& r) {
       d.list<NIC>(n, r.NICs, "[]vm.NIC",
                   [](Decoder& d, const Node& n, NIC& r) { d.record<NIC>(n, r, "vm.NIC", kNICFields); });
     }},
    {"cpu-model", [](Decoder& d, const Node& n, VM& r) { d.text(n, r.CPUModel); }},
    {"cpus", [](Decoder& d, const Node& n, VM& r) { d.integer(n, r.CPUs); }},
    {"ram", [](Decoder& d, const Node& n, VM& r) { d.text(n, r.RAM); }},
    {"vnc-display", [](Decoder& d, const Node& n, VM& r) { d.text(n, r.VNCDisplay); }},
    {"cloud-init",
     [](Decoder& d, const Node& n, VM& r) {
       d.optionalRecord<CloudInitRecord>(n, r.CloudInit, "vm.CloudInit", kCloudInitFields);
     }},
    {"dnsmasq-hostsdir", [](Decoder& d, const Node& n, VM& r) { d.text(n, r.DnsmasqHostsdir); }},
    {"healthchecks-ping-url", [](Decoder& d, const Node& n, VM& r) { d.text(n, r.HealthchecksPingUrl); }},
    {"additional-args", [](Decoder& d, const Node& n, VM& r) { d.strings(n, r.AdditionalArgs); }},
};

}  // namespace

std::string definitionName(std::string_view file) {
  std::string last = base::paths::Base(file);
  last.resize(last.size() - base::paths::Ext(last).size());
  return last;
}

base::Status decodeDefinition(std::string_view text, VirtualMachine& vm) {
  auto root = yaml::parseFirstDocument(text);
  if (!root) return base::Fail(root.error());
  Decoder d;
  d.record<VM>(**root, vm, "vm.VirtualMachine", kVMFields);
  if (d.errors.empty()) return {};
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& e : d.errors) msg += "\n  " + e;
  return base::Fail(std::move(msg));
}

base::Result<std::unique_ptr<VirtualMachine>> loadDefinition(const std::string& file) {
  std::string name = definitionName(file);
  if (name.empty()) return base::Fail("vm: name is empty");
  auto text = base::ReadFile(file);
  if (!text) return base::Fail(text.error());
  auto vm = std::make_unique<VirtualMachine>(std::move(name), file);
  if (auto st = decodeDefinition(*text, *vm); !st) return base::Fail(st.error());
  if (!vm->BackupConfig.empty() && vm->HealthchecksPingUrl.empty())
    return base::Fail("vm: backups enabled and healthchecks ping url not set");
  return vm;
}

}  // namespace vmkiln::vm
