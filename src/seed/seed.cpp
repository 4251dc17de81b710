#include "seed/seed.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "definition/names.h"
#include "definition/validate.h"
#include "genisoimage/genisoimage.h"
#include "seed/yaml_writer.h"

namespace vmkiln::seed {
namespace {

using definition::NIC;

// One route of a NIC as the guest's network configuration gives it.
struct SeedRoute {
  std::string to;
  std::string via;
  int64_t metric = 0;
  bool onLink = false;
};

// A NIC's name servers as the guest's network configuration gives them.
struct SeedNameServers {
  std::vector<std::string> search;
  std::vector<std::string> addresses;
};

// One entry of the network configuration's ethernets.
struct SeedNic {
  std::string macAddress;  // match: macaddress, as written in the definition
  bool dhcp4 = false;
  std::vector<std::string> addresses;
  std::vector<SeedRoute> routes;
  SeedNameServers nameServers;
};

base::Result<SeedNic> seedNic(const NIC& nic) {
  TRY(definition::CheckSeedNic(nic));
  SeedNic e;
  e.macAddress = nic.tap->macAddress;
  e.dhcp4 = nic.network.addresses.empty();
  e.addresses = nic.network.addresses;
  for (const auto& r : nic.network.routes) e.routes.push_back({r.to, r.via, r.metric, r.onLink});
  if (nic.network.nameServers) e.nameServers = {nic.network.nameServers->search, nic.network.nameServers->addresses};
  return e;
}

YamlValue texts(const std::vector<std::string>& v) { return YamlList(v.begin(), v.end()); }

// The entry as a document node, with the keys its fields leave out when they hold nothing.
YamlValue document(const SeedNic& e) {
  YamlMap m{{"match", YamlMap{{"macaddress", e.macAddress}}}};
  if (e.dhcp4) m.push_back({"dhcp4", true});
  if (!e.addresses.empty()) m.push_back({"addresses", texts(e.addresses)});
  if (!e.routes.empty()) {
    YamlList routes;
    for (const auto& r : e.routes) {
      YamlMap route{{"to", r.to}, {"via", r.via}};
      if (r.metric != 0) route.push_back({"metric", r.metric});
      if (r.onLink) route.push_back({"on-link", true});
      routes.push_back(std::move(route));
    }
    m.push_back({"routes", std::move(routes)});
  }
  const auto& ns = e.nameServers;
  if (!ns.search.empty() || !ns.addresses.empty()) {
    YamlMap servers;
    if (!ns.search.empty()) servers.push_back({"search", texts(ns.search)});
    servers.push_back({"addresses", texts(ns.addresses)});
    m.push_back({"nameservers", std::move(servers)});
  }
  return m;
}

std::string tooLarge() { return fmt::format("larger than {} bytes", kMaxCopiedFileSize); }

// Why a copied file, as `st` describes it, is refused; none when it is taken.
std::optional<std::string> refusedFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (static_cast<uint64_t>(st.st_size) > kMaxCopiedFileSize) return tooLarge();
  return std::nullopt;
}

base::Error refusal(const std::string& what, const std::string& path, const std::string& why) {
  return base::Error(fmt::format("vm: cloud-init: {}: {}: {}", what, path, why));
}

// The content of the copied file `what` at `path`, judged again on the descriptor it is read from
// (never waiting for a writer) and read up to kMaxCopiedFileSize bytes whatever it has become.
base::Result<std::string> readCopied(const std::string& what, const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return base::Fail(base::Error::Wrap("vm: cloud-init: " + what, base::SysError("open", path)));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0)
    return base::Fail(base::Error::Wrap("vm: cloud-init: " + what, base::SysError("stat", path)));
  if (auto why = refusedFile(st)) return base::Fail(refusal(what, path, *why));
  auto content = base::ReadAll(fd.Get(), path, kMaxCopiedFileSize);
  if (content) return content;
  // The file has grown past the limit since it was judged (EFBIG: no read(2) of a regular file
  // fails so on its own).
  if (content.error().HasErrno(EFBIG)) return base::Fail(refusal(what, path, tooLarge()));
  return base::Fail(base::Error::Wrap("vm: cloud-init: " + what, content.error()));
}

}  // namespace

std::vector<std::pair<std::string, base::Result<std::string>>> SeedFiles(const std::string& file,
                                                                          const definition::CloudInit& ci) {
  std::vector<std::pair<std::string, base::Result<std::string>>> out;
  for (const auto& [what, value] :
       {std::pair<std::string, std::string>{"vendor-data", ci.vendorData}, {"user-data", ci.userData}}) {
    if (value.empty()) continue;
    std::string path = base::paths::RelativeToFile(file, value);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      out.emplace_back(what, base::Fail(base::Error::Wrap("vm: cloud-init: " + what, base::SysError("stat", path))));
    else if (auto why = refusedFile(st))
      out.emplace_back(what, base::Fail(refusal(what, path, *why)));
    else
      out.emplace_back(what, std::move(path));
  }
  return out;
}

base::Result<std::string> NetworkConfig(const Definition& def) {
  // Entries are made in NIC order, so id2 comes before id10.
  YamlMap ethernets;
  for (size_t i = 0; i < def.nics.size(); ++i) {
    const SeedNic e = TRY(seedNic(def.nics[i]));
    ethernets.push_back({"id" + std::to_string(i), document(e)});
  }
  return WriteYaml(YamlMap{{"network", YamlMap{{"version", 2}, {"ethernets", std::move(ethernets)}}}});
}

std::string MetaData(const std::string& name, const Definition& def) {
  std::string id = def.cloudInit && !def.cloudInit->instanceId.empty() ? def.cloudInit->instanceId : name;
  return WriteYaml(YamlMap{{"instance-id", id}, {"local-hostname", name}});
}

base::Result<std::string> BuildSeedImage(const std::string& name, const std::string& file, const std::string& tmpdir,
                                         const Definition& def, base::Cancellation* cancel) {
  if (tmpdir.empty() || !def.cloudInit) return std::string();
  genisoimage::Files files;
  files["network-config"] = TRY(NetworkConfig(def));
  files["meta-data"] = MetaData(name, def);
  for (auto& [what, path] : SeedFiles(file, *def.cloudInit)) {
    if (!path) return base::Fail(path.error());
    files[what] = TRY(readCopied(what, *path));
  }
  // The builder runs the tool in a directory of its own: it needs the image's path absolute.
  std::string out = TRY(base::AbsolutePath(definition::SeedImagePath(tmpdir)));
  TRY(genisoimage::Run(std::string(definition::kSeedVolumeId), out, files, tmpdir, cancel));
  return out;
}

}  // namespace vmkiln::seed
