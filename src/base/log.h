#pragma once
// The two kinds of lines on standard error. Each line goes out in one write(2).

#include <string>
#include <string_view>

namespace vmkiln::base::log {

// "error: TEXT\n", no timestamp.
void PrintError(std::string_view text);

// "warning: TEXT\n", no timestamp.
void PrintWarning(std::string_view text);

// The standard log line: local "YYYY/MM/DD HH:MM:SS ", the text, and a newline unless the text
// already ends with one.
void PrintStamped(std::string_view text);

}  // namespace vmkiln::base::log
