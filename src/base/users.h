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

}  // namespace vmkiln::base
