#include "base/users.h"

#include <grp.h>
#include <pwd.h>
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

}  // namespace vmkiln::base
