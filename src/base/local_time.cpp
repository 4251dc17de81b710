#include "base/local_time.h"

#include <ctime>

namespace vmkiln::base {

std::string LocalTime(int64_t t, const char* format) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char text[128];
  // strftime gives 0 for a text that does not fit, and leaves the buffer undefined then.
  const size_t n = strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

}  // namespace vmkiln::base
