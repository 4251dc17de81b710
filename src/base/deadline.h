#pragma once
// Deadlines from durations, saturating instead of overflowing: a limit of a century or more means
// "never" rather than a time point in the past.

#include <chrono>

namespace vmkiln::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// now + d; now itself for a zero or negative d; the clock's end for a d too long to add.
inline Clock::time_point DeadlineAfter(Duration d) {
  const auto now = Clock::now();
  if (d <= Duration::zero()) return now;
  if (d >= std::chrono::duration_cast<Duration>(Clock::time_point::max() - now)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace vmkiln::base
