/*
 * Makes the guest's temporary directory and removes it, either through its owner or from a
 * recorded path. While the owner lives, base::TempDir does the work. Reclaim has only a path from
 * an entry, so it checks the path's form, opens the directory, checks its owner and only then
 * empties and removes it. The emptying works depth first on open descriptors, since a directory
 * can be removed only once it is empty.
 */
#include "host/temp_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/paths.h"
#include "definition/names.h"

namespace vmkiln::host {
namespace {

// Removes everything inside the directory open as `dir` (at `path`, for the errors), never
// following a link: a link inside goes, what it points to stays. Goes on after a failure and
// returns the first one.
base::Status removeInside(int dir, const std::string& path) {
  base::Status first;
  // Only the first failure is kept. When a file deep inside cannot be removed, its parents fail
  // too as not empty, and the first error is the one that names the cause.
  auto keep = [&first](base::Status st) {
    if (first && !st) first = std::move(st);
  };
  // closedir closes the descriptor the stream was made from, so the stream gets a duplicate and
  // `dir` stays open for the caller.
  const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (!d) {
    // fdopendir takes the descriptor over only when it succeeds.
    if (listed >= 0) ::close(listed);
    return base::Fail(base::SysError("open", path));
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string inner = path + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      keep(base::Fail(base::SysError("stat", inner)));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW matters although the entry was just seen to be a directory: if a link has
      // replaced it since, the open fails instead of leading elsewhere.
      base::Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        keep(base::Fail(base::SysError("open", inner)));
        continue;
      }
      keep(removeInside(sub.Get(), inner));
    }
    // Tried even when the emptying above failed. Without AT_REMOVEDIR unlinkat refuses a
    // directory, and with it anything else.
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
      keep(base::Fail(base::SysError("remove", inner)));
  }
  ::closedir(d);
  return first;
}

// A name the launcher gives its temporary directories: the prefix and decimal digits.
bool tempDirName(const std::string& name) {
  const std::string_view prefix = definition::kTempDirPrefix;
  // With the prefix vmkiln, vmkiln42 passes; vmkiln alone and vmkiln4a do not.
  return name.size() > prefix.size() && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

base::Status TempDirectory::Make(const std::string& root, const Recorder& record) {
  dir = TRY(base::TempDir::Make(definition::kTempDirPrefix, root));
  // The directory is already owned here, so when the recording fails it stays held and goes with
  // its owner.
  if (record) return record();
  return {};
}

base::Status TempDirectory::Release(Duration) {
  dir.Remove();
  return {};
}

Reclaimed TempDirectory::Reclaim(const nlohmann::json& entry, const ResourceContext& context) {
  // An entry that is no string names no directory: nothing is done or reported.
  if (!entry.is_string()) return {};
  const std::string& path = entry.get_ref<const std::string&>();
  const std::string what = "temporary directory " + path;
  if (!base::paths::IsAbs(path)) return {what, base::Fail(Untouched("not an absolute path"))};
  const std::string leaf = base::paths::Base(path);
  // The path must be exactly the root joined with its own last component. With the root /tmp,
  // /tmp/vmkiln42 passes, while /tmp/x/vmkiln42 is refused although its last component fits.
  if (path != base::paths::Join({context.tempRoot, leaf}) || !tempDirName(leaf))
    return {what, base::Fail(Untouched(fmt::format("not a directory {}/{}NUMBER", context.tempRoot,
                                                   definition::kTempDirPrefix)))};

  // Judged and removed through descriptors, so that nothing put in its place meanwhile is acted on.
  base::Fd root(::open(context.tempRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Without the root the directory cannot exist either, so that counts as already removed.
  if (!root) return errno == ENOENT ? Reclaimed{} : Reclaimed{what, base::Fail(base::SysError("open", context.tempRoot))};
  base::Fd fd(::openat(root.Get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    // The open fails this way for a link and for a plain file alike; the stat below only chooses
    // the wording.
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat st {};
      const bool link = ::fstatat(root.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      return {what, base::Fail(Untouched(link ? "a symbolic link, not a directory" : "not a directory"))};
    }
    return {what, base::Fail(base::SysError("open", path))};
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return {what, base::Fail(base::SysError("stat", path))};
  // Asked of the open descriptor, so the answer is about the very directory that is emptied below.
  if (st.st_uid != ::geteuid())
    return {what, base::Fail(Untouched(fmt::format("owned by uid {}, not by uid {}", st.st_uid, ::geteuid())))};
  // After a failure inside, the directory itself stays, with whatever could not be removed.
  if (auto inside = removeInside(fd.Get(), path); !inside) return {what, inside};
  if (::unlinkat(root.Get(), leaf.c_str(), AT_REMOVEDIR) != 0) return {what, base::Fail(base::SysError("remove", path))};
  return {what, {}};
}

std::string TempDirectory::PlannedPath(const ResourceContext& context) {
  return base::paths::Join({context.tempRoot, std::string(definition::kTempDirPrefix) + "NUMBER"});
}

// Makes nothing: the path holds the word NUMBER where a start puts the random part.
std::vector<Planned> TempDirectory::Plan(const definition::Definition&, const ResourceContext& context) {
  const std::string path = PlannedPath(context);
  return {Planned{.title = "temporary dir", .text = path + " (mode 0700, removed at the end)", .fields = {{"tmpDir", path}}}};
}

}  // namespace vmkiln::host
