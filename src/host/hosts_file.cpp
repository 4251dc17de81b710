#include "host/hosts_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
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

namespace {

// A hosts directory that a user other than root could write is refused: a file planted there (a
// link to a file of root's, or lines of its own) would be taken for the guest's. Its owner may be
// the launcher's own user as well, which is root but for tests.
base::Status checkHostsDir(const struct stat& st, const std::string& dir) {
  const bool owned = st.st_uid == 0 || st.st_uid == ::geteuid();
  if (owned && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  return base::Fail(fmt::format("vm: hosts directory {}: writable by users other than root", dir));
}

}  // namespace

base::Status CheckHostsDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::SysError("stat", dir));
  return checkHostsDir(st, dir);
}

base::Status HostsFile::Write(std::string file, std::string_view content, const Recorder& record) {
  // The directory is opened once and checked before anything is recorded or written: a refused one
  // is never touched, and the one checked is the one written in.
  const std::string dir = base::paths::Dir(file), leaf = base::paths::Base(file);
  base::Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int openErrno = errno;
  if (dirFd) {
    struct stat st {};
    if (::fstat(dirFd.Get(), &st) != 0) return base::Fail(base::SysError("stat", dir));
    TRY(checkHostsDir(st, dir));
  }
  path = std::move(file);
  if (record) TRY(record());
  if (!dirFd) return base::Fail(base::Error::Sys("open", path, openErrno));
  // Written whole under a temporary name and renamed into place: a link at the file's path is
  // replaced, never followed, and dnsmasq never reads half a file. dnsmasq skips dot files, so it
  // never takes the temporary for a hosts file of its own.
  return base::ReplaceFileAt(dirFd.Get(), dir, leaf, "." + leaf + ".new", content, 0666);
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
