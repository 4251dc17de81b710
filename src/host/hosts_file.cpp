#include "host/hosts_file.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"

namespace vmkiln::host {

std::string HostsLines(const definition::NIC& nic, const std::string& name) {
  std::string out;
  for (const auto& addr : nic.network.addresses) out += fmt::format("{} {}\n", addr.substr(0, addr.find('/')), name);
  return out;
}

HostsFile::~HostsFile() { (void)Release(Duration::zero()); }

base::Status HostsFile::Write(std::string file, std::string_view content, const Recorder& record) {
  path = std::move(file);
  if (record)
    if (auto st = record(); !st) return st;
  return base::WriteFile(path, content);
}

base::Status HostsFile::Release(Duration) {
  if (path.empty()) return {};
  if (auto st = base::RemoveFile(path); !st) return st;
  path.clear();
  return {};
}

Reclaimed HostsFile::Reclaim(const nlohmann::json& entry) {
  if (!entry.is_string()) return {};
  const std::string& file = entry.get_ref<const std::string&>();
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return {"hosts file " + file, base::Fail(base::SysError("remove", file))};
  }
  return {"hosts file " + file, {}};
}

}  // namespace vmkiln::host
