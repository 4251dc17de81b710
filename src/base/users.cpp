#include "base/users.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vmkiln::base {
namespace {

// Not-found answers of the *_r functions are a null result or one of these error numbers.
bool notFound(int err) { return err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM; }

// Calls the reentrant look-up `get(name, &entry, buf, size, &found)` with a buffer that grows while
// the entry does not fit; returns the id `idOf` picks from the entry.
template <class Entry, class Get, class IdOf>
auto lookup(const std::string& name, int sizeHint, Get get, IdOf idOf, const char* kind)
    -> Result<decltype(idOf(std::declval<Entry&>()))> {
  long hint = ::sysconf(sizeHint);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    Entry entry;
    Entry* found = nullptr;
    int err = get(name.c_str(), &entry, buf.data(), buf.size(), &found);
    if (err == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found) return idOf(entry);
    const std::string k = kind;
    if (notFound(err)) return Fail(k + ": unknown " + k + " " + name);
    return Fail(Error::WithErrno(k + ": lookup " + k + "name " + name + ": " + ErrnoText(err), err));
  }
}

}  // namespace

Result<uid_t> LookupUser(const std::string& name) {
  return lookup<passwd>(name, _SC_GETPW_R_SIZE_MAX, getpwnam_r, [](passwd& p) { return p.pw_uid; }, "user");
}

Result<gid_t> LookupGroup(const std::string& name) {
  return lookup<group>(name, _SC_GETGR_R_SIZE_MAX, getgrnam_r, [](group& g) { return g.gr_gid; }, "group");
}

Result<bool> UserCanWriteDir(const std::string& name, const std::string& dir) {
  const auto [uid, gid] = TRY(lookup<passwd>(
      name, _SC_GETPW_R_SIZE_MAX, getpwnam_r, [](passwd& p) { return std::pair(p.pw_uid, p.pw_gid); }, "user"));
  std::vector<gid_t> groups(16);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      break;
    }
    groups.resize(static_cast<size_t>(n) > groups.size() ? static_cast<size_t>(n) : groups.size() * 2);
  }
  if (::geteuid() != 0) return Fail("user: " + name + ": cannot take the user's ids: only root can");

  // The child answers by its status: 0 may write, 1 may not, 2 could not take the ids.
  const pid_t child = ::fork();
  if (child < 0) return Fail(SysError("fork", ""));
  if (child == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    ::_exit(::access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return Fail(SysError("wait", ""));
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 2)
    return Fail("user: " + name + ": cannot take the user's ids");
  return WEXITSTATUS(status) == 0;
}

}  // namespace vmkiln::base
