#pragma once
// The two kinds of lines on standard error. Each line goes out in one write(2).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vmkiln::base::log {

// "error: TEXT\n", no timestamp.
void PrintError(std::string_view text);

// "warning: TEXT\n", no timestamp, unless WarningFold folds it. The last kRecentWarnings texts
// printed are kept for RecentWarnings. Safe from any thread.
void PrintWarning(std::string_view text);

// Prints the line for the warnings folded and not yet told, if any. The clean-up calls it last, so
// that a run does not end with repeats untold.
void FlushWarnings();

// The texts of the last warnings printed, the oldest first.
inline constexpr size_t kRecentWarnings = 10;
std::vector<std::string> RecentWarnings();

// The standard log line: local "YYYY/MM/DD HH:MM:SS ", the text, and a newline unless the text
// already ends with one.
void PrintStamped(std::string_view text);

// Folds a warning that repeats faster than once a second (a failure retried in a loop) so that it
// cannot flood standard error. A text equal to the previous warning's, coming less than kFoldWindow
// after that text's last line, is only counted. The count is told in one line "TEXT (repeated N
// times)": when the same text comes kFoldWindow or more after its last line (the line stands for
// that one too), or before the next different text's own line, or by Flush. N is how many times
// the text came since its last line. A steady stream of one warning thus gives one line a second.
class WarningFold {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFoldWindow{1};

  // The texts to print, in order, for the warning `text` coming at `now`: none when it is folded.
  std::vector<std::string> Take(std::string_view text, Clock::time_point now);

  // The line for the warnings folded and not yet told; nothing when there are none.
  std::optional<std::string> Flush();

 private:
  bool any = false;  // whether a warning came before, with `last` its text
  std::string last;
  Clock::time_point lastShown{};
  long long folded = 0;
};

}  // namespace vmkiln::base::log
