#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/paths.h"
#include "base/scope_guard.h"

namespace vmkiln::base {

Result<std::string> ReadAll(int fd, const std::string& path, size_t limit) {
  // Read in place, a page at first: a small file (most are) touches one page, not a large buffer.
  std::string text;
  size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(std::max<size_t>(4096, 2 * used));
    const size_t want = std::min(text.size() - used, limit == SIZE_MAX ? SIZE_MAX : limit + 1 - used);
    const ssize_t n = ::read(fd, text.data() + used, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", path));
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > limit) return Fail(Error::WithErrno("read " + path + ": file too large", EFBIG));
  }
  text.resize(used);
  text.shrink_to_fit();
  return text;
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", path));
  return ReadAll(fd.Get(), path, limit);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", path));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(SysError("stat", path));
  if (S_ISDIR(st.st_mode)) return Fail(Error::Sys("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error::WithErrno("read " + path + ": not a regular file", EINVAL));
  return ReadAll(fd.Get(), path, limit);
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Fail(SysError("open", path));
  TRY(WriteAll(fd.Get(), data, path));
  (void)fd.Close();  // a failure to close is not reported: the data was handed over
  return {};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", path));
  return {};
}

namespace {

// Writes `data` to a new file `temporary` and renames it over `target`, both named relative to
// `dir` (AT_FDCWD: paths); `shown` goes before each name in errors. The temporary never outlives
// a failure: one that could not be written or renamed is removed again.
Status replace(int dir, const std::string& shown, const std::string& target, const std::string& temporary,
               std::string_view data, mode_t mode) {
  const std::string shownTemporary = shown + temporary;
  // unlinkat removes a link planted there rather than what it points at, and O_EXCL with
  // O_NOFOLLOW refuses whatever appears at the name before the file is made.
  if (::unlinkat(dir, temporary.c_str(), 0) != 0 && errno != ENOENT) return Fail(SysError("remove", shownTemporary));
  Fd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Fail(SysError("open", shownTemporary));
  ArmedScopeGuard removeTemporary([&] { (void)::unlinkat(dir, temporary.c_str(), 0); });
  TRY(WriteAll(fd.Get(), data, shownTemporary));
  if (::fsync(fd.Get()) != 0) return Fail(SysError("sync", shownTemporary));
  fd.Reset();
  if (::renameat(dir, temporary.c_str(), dir, target.c_str()) != 0)
    return Fail(SysError("rename", shownTemporary + " " + shown + target));
  removeTemporary.Disarm();
  return {};
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  TRY(replace(AT_FDCWD, "", path, path + ".new", data, mode));
  Fd dir(::open(paths::Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.Get());
  return {};
}

Status ReplaceFileAt(int dir, const std::string& dirPath, const std::string& name, const std::string& temporary,
                     std::string_view data, mode_t mode) {
  TRY(replace(dir, dirPath + "/", name, temporary, data, mode));
  (void)::fsync(dir);
  return {};
}

Result<std::string> CurrentDir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return Fail(SysError("getcwd", ""));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> AbsolutePath(const std::string& path) {
  if (paths::IsAbs(path)) return paths::Clean(path);
  const std::string cwd = TRY(CurrentDir());
  return paths::Join({cwd, path});
}

}  // namespace vmkiln::base
