#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <deque>
#include <string>

#include "base/files.h"
#include "base/local_time.h"

namespace vmkiln::base::log {
namespace {

// Standard error may be gone (a closed pipe); a line that cannot be written is dropped.
void writeAll(const std::string& s) { (void)WriteAll(STDERR_FILENO, s, "/dev/stderr"); }

void plain(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line += prefix;
  line += text;
  line += '\n';
  writeAll(line);
}

// The line PrintStamped writes, for local time `t` (seconds since the epoch).
std::string stampedLine(long long t, std::string_view text) {
  std::string line = LocalTime(t, "%Y/%m/%d %H:%M:%S ");
  line += text;
  if (line.back() != '\n') line += '\n';
  return line;
}

std::deque<std::string>& recent() {
  static std::deque<std::string> lines;
  return lines;
}

}  // namespace

void PrintError(std::string_view text) { plain("error: ", text); }

void PrintWarning(std::string_view text) {
  plain("warning: ", text);
  auto& lines = recent();
  if (lines.size() == kRecentWarnings) lines.pop_front();
  lines.emplace_back(text);
}

std::vector<std::string> RecentWarnings() { return {recent().begin(), recent().end()}; }

void PrintStamped(std::string_view text) { writeAll(stampedLine(static_cast<long long>(::time(nullptr)), text)); }

}  // namespace vmkiln::base::log
