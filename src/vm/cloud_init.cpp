/*
 * Turns a VM definition into cloud-init seed documents and has genisoimage pack them into one
 * image. cloudInitCreate drives the rest: networkConfig takes each NIC through cloudInitData to a
 * plain record and through document to a YAML node, metaData writes the identity, and seedFiles
 * resolves the administrator's files. Generated documents are handed over as bytes, the
 * administrator's files as paths. The tool runs last, so an error in any input ends the build
 * before an image is begun.
 */
#include "vm/cloud_init.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/paths.h"
#include "genisoimage/genisoimage.h"
#include "vm/yaml_writer.h"

namespace vmkiln::vm {
namespace {

yaml::Value texts(const std::vector<std::string>& v) { return yaml::List(v.begin(), v.end()); }

// The entry as a document node, with the keys its fields leave out when they hold nothing.
yaml::Value document(const nicCI& e) {
  // The guest finds the interface by this MAC address; the idN key the entry is stored under is
  // only a label.
  yaml::Map m{{"match", yaml::Map{{"macaddress", e.MACAddr}}}};
  if (e.DHCP4) m.push_back({"dhcp4", true});
  if (!e.Addresses.empty()) m.push_back({"addresses", texts(e.Addresses)});
  if (!e.Routes.empty()) {
    yaml::List routes;
    for (const auto& r : e.Routes) {
      yaml::Map route{{"to", r.To}, {"via", r.Via}};
      // Zero stands for "not given", so a metric written as 0 in the definition is left out too.
      if (r.Metric != 0) route.push_back({"metric", r.Metric});
      if (r.OnLink) route.push_back({"on-link", true});
      routes.push_back(std::move(route));
    }
    m.push_back({"routes", std::move(routes)});
  }
  const auto& ns = e.NameServers;
  if (!ns.Search.empty() || !ns.Addresses.empty()) {
    yaml::Map servers;
    if (!ns.Search.empty()) servers.push_back({"search", texts(ns.Search)});
    // Written even when empty: search domains alone give "search" beside an empty "addresses"
    // list.
    servers.push_back({"addresses", texts(ns.Addresses)});
    m.push_back({"nameservers", std::move(servers)});
  }
  return m;
}

}  // namespace

std::vector<std::pair<std::string, base::Result<std::string>>> seedFiles(const std::string& file, const CloudInitRecord& ci) {
  std::vector<std::pair<std::string, base::Result<std::string>>> out;
  for (const auto& [what, value] : {std::pair<std::string, std::string>{"vendor-data", ci.VendorData}, {"user-data", ci.UserData}}) {
    if (value.empty()) continue;
    std::string path = base::paths::RelativeToFile(file, value);
    struct stat st {};
    // A failure is kept in the file's own entry and the loop goes on; the caller decides when to
    // stop.
    if (::stat(path.c_str(), &st) != 0)
      out.emplace_back(what, base::Fail(base::Error::Wrap("vm: cloud-init: " + what, base::SysError("stat", path))));
    else
      out.emplace_back(what, std::move(path));
  }
  return out;
}

base::Result<nicCI> cloudInitData(const NIC& nic) {
  if (!nic.Tap) return base::Fail("qemu: nic: only tap supported");
  if (nic.Tap->MACAddr.empty()) return base::Fail("qemu: nic.tap.mac-address: parameter is required");
  nicCI e;
  e.MACAddr = nic.Tap->MACAddr;
  e.DHCP4 = nic.Network.Addresses.empty();
  e.Addresses = nic.Network.Addresses;
  for (const auto& r : nic.Network.Routes) e.Routes.push_back({r.To, r.Via, r.Metric, r.OnLink});
  if (nic.Network.NameServers) e.NameServers = {nic.Network.NameServers->Search, nic.Network.NameServers->Addresses};
  return e;
}

base::Result<std::string> networkConfig(const Definition& def) {
  // Entries are made in NIC order, so id2 comes before id10.
  yaml::Map ethernets;
  for (size_t i = 0; i < def.NICs.size(); ++i) {
    auto e = cloudInitData(def.NICs[i]);
    if (!e) return base::Fail(e.error());
    ethernets.push_back({"id" + std::to_string(i), document(*e)});
  }
  return yaml::Write(yaml::Map{{"network", yaml::Map{{"version", 2}, {"ethernets", std::move(ethernets)}}}});
}

std::string metaData(const std::string& name, const Definition& def) {
  // cloud-init repeats its first-boot work when the instance id changes, so the fallback must stay
  // the same from start to start, as the VM name does.
  std::string id = def.CloudInit && !def.CloudInit->InstanceId.empty() ? def.CloudInit->InstanceId : name;
  return yaml::Write(yaml::Map{{"instance-id", id}, {"local-hostname", name}});
}

base::Result<std::string> cloudInitCreate(const std::string& name, const std::string& file, const std::string& tmpdir,
                                          const Definition& def) {
  // Tested before networkConfig, so a NIC it would refuse is no error here for a guest without a
  // seed.
  if (tmpdir.empty() || !def.CloudInit) return std::string();
  genisoimage::Files files;
  auto network = networkConfig(def);
  if (!network) return base::Fail(network.error());
  files["network-config"] = genisoimage::Bytes{std::move(*network)};
  files["meta-data"] = genisoimage::Bytes{metaData(name, def)};
  for (auto& [what, path] : seedFiles(file, *def.CloudInit)) {
    if (!path) return base::Fail(path.error());
    files[what] = genisoimage::Path{std::move(*path)};
  }
  // The builder runs the tool in a directory of its own: it needs the image's path absolute.
  std::string out = base::paths::Join({tmpdir, "cloud-init.iso"});
  if (!base::paths::IsAbs(out)) {
    auto cwd = base::CurrentDir();
    if (!cwd) return base::Fail(cwd.error());
    out = base::paths::Join({*cwd, out});
  }
  // cloud-init recognises a NoCloud disc by this volume label; under another one the guest would
  // not find its seed.
  if (auto st = genisoimage::Run("CIDATA", out, files); !st) return base::Fail(st.error());
  return out;
}

}  // namespace vmkiln::vm
