/*
 * Guards a run directory with an fcntl write lock on one file, so the kernel drops the lock when
 * the process ends, however it ends. Take loops until the file it locked is also the one at the
 * path, since RemoveFile may unlink it in between; Holder only queries.
 */
#include "host/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "definition/names.h"

namespace vmkiln::host {
namespace {

// Start and length stay zero, which covers the whole file, even an empty one.
struct flock writeLock() {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return l;
}

}  // namespace

base::Result<GuestLock> GuestLock::Take(const std::string& rundir, const std::string& name) {
  const std::string path = definition::LockPath(rundir);
  for (;;) {
    base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return base::Fail(base::SysError("open", path));
    struct flock l = writeLock();
    if (::fcntl(fd.Get(), F_SETLK, &l) != 0) {
      if (errno != EACCES && errno != EAGAIN) return base::Fail(base::SysError("lock", path));
      struct flock held = writeLock();
      // The holder may let go between the two calls; F_GETLK then yields F_UNLCK and no pid is
      // named.
      const bool known = ::fcntl(fd.Get(), F_GETLK, &held) == 0 && held.l_type != F_UNLCK;
      return base::Fail(known ? fmt::format("vm: guest {} is run by another launcher (pid {})", name, held.l_pid)
                              : fmt::format("vm: guest {} is run by another launcher", name));
    }
    // The launcher that held the lock before may have removed the file while this one waited to
    // lock it: a lock on a file no longer at the path guards nothing.
    struct stat locked {}, now {};
    // On a mismatch fd closes, dropping the stale lock, and the next pass opens or creates the
    // file anew.
    if (::fstat(fd.Get(), &locked) == 0 && ::lstat(path.c_str(), &now) == 0 && locked.st_ino == now.st_ino &&
        locked.st_dev == now.st_dev) {
      GuestLock lock;
      lock.path = path;
      lock.fd = std::move(fd);
      return lock;
    }
  }
}

std::optional<pid_t> GuestLock::Holder(const std::string& rundir) {
  base::Fd fd(::open(definition::LockPath(rundir).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct flock l = writeLock();
  // F_GETLK never reports the calling process's own lock.
  if (::fcntl(fd.Get(), F_GETLK, &l) != 0 || l.l_type == F_UNLCK) return std::nullopt;
  return l.l_pid;
}

void GuestLock::RemoveFile() {
  if (!fd || path.empty()) return;
  ::unlink(path.c_str());
  // With the path cleared, a second call cannot unlink a successor's file.
  path.clear();
}

}  // namespace vmkiln::host
