#pragma once
// The two kinds of lines on standard error. Each line goes out in one write(2).

#include <string>
#include <string_view>
#include <vector>

namespace vmkiln::base::log {

// "error: TEXT\n", no timestamp.
void PrintError(std::string_view text);

// "warning: TEXT\n", no timestamp. The last kRecentWarnings texts are kept for RecentWarnings.
void PrintWarning(std::string_view text);

// The texts of the last warnings printed, the oldest first.
inline constexpr size_t kRecentWarnings = 10;
std::vector<std::string> RecentWarnings();

// The standard log line: local "YYYY/MM/DD HH:MM:SS ", the text, and a newline unless the text
// already ends with one.
void PrintStamped(std::string_view text);

}  // namespace vmkiln::base::log
