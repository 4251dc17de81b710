#pragma once
// User and group look-ups in the system databases (passwd, group and whatever NSS adds).

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace vmkiln::base {

// The user id of `name`; "user: unknown user NAME" when there is none.
Result<uid_t> LookupUser(const std::string& name);

// The group id of `name`; "group: unknown group NAME" when there is none.
Result<gid_t> LookupGroup(const std::string& name);

// Whether the user `name` may make files in the directory `dir`, as the kernel judges it for that
// user's ids and groups (mode bits, access lists, a read-only mount): a child process takes the
// user's ids and asks. Only root can take another user's ids: for any other caller the answer is
// the error "user: NAME: cannot take the user's ids: only root can".
Result<bool> UserCanWriteDir(const std::string& name, const std::string& dir);

}  // namespace vmkiln::base
