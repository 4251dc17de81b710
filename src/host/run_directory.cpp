#include "host/run_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/paths.h"

namespace vmkiln::host {
namespace {

// The directories to make, outermost first, with their modes.
struct Dir {
  std::string path;
  mode_t mode;
};
std::vector<Dir> dirs(const std::string& rundir) {
  return {{base::paths::Dir(rundir), kRunDirParentMode}, {rundir, kRunDirMode}};
}

// Why a directory as `st` describes it (its link not followed) cannot be used; none when it can.
std::optional<std::string> unsafe(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link, not a directory";
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != 0) return fmt::format("owned by uid {}, not by root", st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("writable by group or others (mode {:04o})", st.st_mode & 07777);
  return std::nullopt;
}

base::Status refused(const std::string& path, const std::string& why) {
  return base::Fail(fmt::format("vm: run directory {} refused: {}", path, why));
}

// Makes `d` or checks the one there, through a descriptor that never follows a link, and makes it
// root's with its mode.
base::Status make(const Dir& d) {
  if (::mkdir(d.path.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::SysError("mkdir", d.path));
  base::Fd fd(::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd) {
    if ((errno == ELOOP || errno == ENOTDIR) && ::lstat(d.path.c_str(), &st) == 0)
      if (auto why = unsafe(st)) return refused(d.path, *why);
    return base::Fail(base::SysError("open", d.path));
  }
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::SysError("stat", d.path));
  if (auto why = unsafe(st)) return refused(d.path, *why);
  if (st.st_gid != 0 && ::fchown(fd.Get(), 0, 0) != 0) return base::Fail(base::SysError("chown", d.path));
  if ((st.st_mode & 07777) != d.mode && ::fchmod(fd.Get(), d.mode) != 0)
    return base::Fail(base::SysError("chmod", d.path));
  return {};
}

}  // namespace

base::Status MakeRunDir(const std::string& rundir) {
  for (const auto& d : dirs(rundir)) TRY(make(d));
  return {};
}

base::Status CheckRunDir(const std::string& rundir) {
  for (const auto& d : dirs(rundir)) {
    struct stat st {};
    if (::lstat(d.path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return base::Fail(base::SysError("stat", d.path));
    }
    if (auto why = unsafe(st)) return refused(d.path, *why);
  }
  return {};
}

}  // namespace vmkiln::host
