#pragma once
// Times as people read them: in the local time zone (TZ), in a strftime(3) format.

#include <cstdint>
#include <string>

namespace vmkiln::base {

// The time `t` (seconds since the epoch) in local time, written by strftime's `format`, such as
// "%Y-%m-%d %H:%M:%S". A format that writes more than a line's worth (127 bytes) gives nothing.
std::string LocalTime(int64_t t, const char* format);

}  // namespace vmkiln::base
