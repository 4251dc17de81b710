#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

#include <fmt/format.h>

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

std::string repeated(std::string_view text, long long n) {
  return fmt::format("{} (repeated {} {})", text, n, n == 1 ? "time" : "times");
}

// The warnings' state: the fold and the recent texts. Warnings come from the loop and from the
// release's workers alike.
struct Warnings {
  std::mutex mutex;
  WarningFold fold;
  std::deque<std::string> recent;

  // Prints `text` as a warning line and keeps it among the recent ones; with `mutex` held.
  void print(const std::string& text) {
    plain("warning: ", text);
    if (recent.size() == kRecentWarnings) recent.pop_front();
    recent.push_back(text);
  }
};

// Never destroyed: a worker may warn while the process ends.
Warnings& warnings() {
  static Warnings* w = new Warnings;
  return *w;
}

}  // namespace

std::vector<std::string> WarningFold::Take(std::string_view text, Clock::time_point now) {
  std::vector<std::string> out;
  if (any && text == last) {
    if (now - lastShown < kFoldWindow) {
      ++folded;
      return out;
    }
    out.push_back(folded > 0 ? repeated(text, folded + 1) : std::string(text));
    folded = 0;
    lastShown = now;
    return out;
  }
  if (auto told = Flush()) out.push_back(std::move(*told));
  out.emplace_back(text);
  any = true;
  last = text;
  lastShown = now;
  return out;
}

std::optional<std::string> WarningFold::Flush() {
  if (folded == 0) return std::nullopt;
  const long long n = folded;
  folded = 0;
  return repeated(last, n);
}

void PrintError(std::string_view text) { plain("error: ", text); }

void PrintWarning(std::string_view text) {
  Warnings& w = warnings();
  const std::lock_guard lock(w.mutex);
  for (const auto& t : w.fold.Take(text, WarningFold::Clock::now())) w.print(t);
}

void FlushWarnings() {
  Warnings& w = warnings();
  const std::lock_guard lock(w.mutex);
  if (auto told = w.fold.Flush()) w.print(*told);
}

std::vector<std::string> RecentWarnings() {
  Warnings& w = warnings();
  const std::lock_guard lock(w.mutex);
  return {w.recent.begin(), w.recent.end()};
}

void PrintStamped(std::string_view text) { writeAll(stampedLine(static_cast<long long>(::time(nullptr)), text)); }

}  // namespace vmkiln::base::log
