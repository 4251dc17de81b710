#include "host/hosts_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "definition/names.h"

namespace vmkiln::host {

std::string HostsLines(const definition::NIC& nic, const std::string& name) {
  std::string out;
  for (const auto& addr : nic.network.addresses) out += fmt::format("{} {}\n", addr.substr(0, addr.find('/')), name);
  return out;
}

HostsFile::~HostsFile() { (void)Release(Duration::zero()); }

base::Status HostsFile::Write(std::string file, std::string_view content, const Recorder& record) {
  path = std::move(file);
  if (record) TRY(record());
  return base::WriteFile(path, content);
}

base::Status HostsFile::Release(Duration) {
  if (path.empty()) return {};
  TRY(base::RemoveFile(path));
  path.clear();
  return {};
}

Reclaimed HostsFile::Reclaim(const nlohmann::json& entry, const ResourceContext& context) {
  if (!entry.is_string()) return {};
  const std::string& file = entry.get_ref<const std::string&>();
  const std::string what = "hosts file " + file;
  if (!base::paths::IsAbs(file)) return {what, base::Fail(Untouched("not an absolute path"))};
  // NAME-N, N from 1 without leading zeros, in the hosts directory as this start resolves it.
  const std::string leaf = base::paths::Base(file), prefix = context.name + "-";
  const std::string number = leaf.starts_with(prefix) ? leaf.substr(prefix.size()) : "";
  size_t nic = 0;
  const bool numbered = !number.empty() && number.size() <= 9 && number.front() != '0' &&
                        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numbered) nic = std::stoul(number);
  if (context.hostsdir.empty() || !numbered || file != definition::HostsFilePath(context.hostsdir, context.name, nic))
    return {what, base::Fail(Untouched(context.hostsdir.empty()
                                           ? fmt::format("not a hosts file of guest {} (no dnsmasq-hostsdir)", context.name)
                                           : fmt::format("not a hosts file of guest {} in {}", context.name,
                                                         context.hostsdir)))};
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return {what, base::Fail(base::SysError("remove", file)), std::make_unique<HostsFile>(file)};
  }
  return {what, {}};
}

std::vector<Planned> HostsFile::Plan(const definition::Definition& def, const ResourceContext& context) {
  std::vector<Planned> items;
  for (size_t i = 0; i < def.nics.size(); ++i) {
    Planned p{.nic = i};
    p.fields = {{"hostsFile", nullptr}};
    if (!context.hostsdir.empty() && !def.nics[i].network.dnsmasqSkip) {
      const std::string path = definition::HostsFilePath(context.hostsdir, context.name, i + 1);
      p.detail = HostsLines(def.nics[i], context.name);
      p.text = "hosts file " + path + (p.detail.empty() ? " (empty)" : ":");
      p.fields = {{"hostsFile", path}, {"hostsContent", p.detail}};
    }
    items.push_back(std::move(p));
  }
  return items;
}

}  // namespace vmkiln::host
