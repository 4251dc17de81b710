/*
 * Takes the bytes a guest's console writes and fans them out through Output to a size-bounded log
 * file, an in-memory history and the pending buffer of each attached reader. Open must succeed
 * before anything reaches the log, since log() does nothing without a descriptor. Attach seeds a
 * reader with the history, and wakeups tell the reader's side to drain its buffer. In the other
 * direction, Type queues the holder's bytes until TakeTyped collects them.
 */
#include "vm/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "definition/names.h"

namespace vmkiln::vm {

Console::Console(const base::loop::Executor& ex, std::string log, std::string previous, int64_t logBound)
    : typed(ex), executor(ex), logPath(std::move(log)), previousPath(std::move(previous)), bound(logBound) {}

base::Status Console::Open() {
  // Root's: the console may show what the guest's users type.
  std::vector<std::pair<std::string, int>> dirs;
  const std::string logDir = base::paths::Dir(logPath);
  // The parent goes first because mkdir makes one level only.
  if (base::paths::Dir(logDir) == definition::kLogDirParent) dirs.emplace_back(std::string(definition::kLogDirParent), 0755);
  dirs.emplace_back(logDir, 0750);
  for (const auto& [dir, mode] : dirs) {
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return base::Fail(base::SysError("mkdir", dir));
    struct stat st {};
    // lstat, not stat, so that a symbolic link in the directory's place fails the S_ISDIR test.
    if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::SysError("stat", dir));
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0)
      return base::Fail(fmt::format("vm: console log directory {} refused: not a directory of root's", dir));
  }
  // A link planted at the log's name is never followed.
  logFd.Reset(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!logFd) return base::Fail(base::SysError("open", logPath));
  struct stat st {};
  // Bytes from earlier runs count towards the bound; a log already at it is rotated at once.
  if (::fstat(logFd.Get(), &st) == 0) logged = st.st_size;
  if (logged >= bound) rotate();
  return {};
}

void Console::rotate() {
  if (::rename(logPath.c_str(), previousPath.c_str()) != 0 && !logFailed) {
    logFailed = true;
    base::log::PrintWarning(base::SysError("rename", logPath + " " + previousPath).Text());
  }
  // O_TRUNC keeps the bound even when the rename failed: the log is then emptied in place.
  logFd.Reset(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640));
  logged = 0;
  if (!logFd && !logFailed) {
    logFailed = true;
    base::log::PrintWarning(base::SysError("open", logPath).Text());
  }
}

void Console::log(std::string_view bytes) {
  while (!bytes.empty() && logFd) {
    // A write is cut at the bound: with bound 100 and logged 90, 25 bytes go as 10, a rotation,
    // then 15 into the new log.
    const size_t room = static_cast<size_t>(std::max<int64_t>(bound - logged, 0));
    const std::string_view part = bytes.substr(0, room);
    const ssize_t n = part.empty() ? 0 : ::write(logFd.Get(), part.data(), part.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full disk, say: the output goes on to the clients, the log misses it; said once.
      if (!logFailed) {
        logFailed = true;
        base::log::PrintWarning(base::SysError("write", logPath).Text());
      }
      // The rest of these bytes misses the log, but logFd stays open, so the next call tries
      // again.
      return;
    }
    logged += n;
    bytes.remove_prefix(static_cast<size_t>(n));
    if (logged >= bound) rotate();
  }
}

void Console::Output(std::string_view bytes) {
  log(bytes);
  history.append(bytes);
  if (history.size() > kHistory) history.erase(0, history.size() - kHistory);
  for (const auto& r : readers) {
    if (r->dropped) continue;
    r->pending.append(bytes);
    // A reader that takes nothing holds nothing up: the guest and the others go on without it.
    if (r->pending.size() > kBacklog) {
      r->dropped = true;
      r->pending.clear();
    }
    r->wake.Notify();
  }
}

void Console::End() {
  // Set before the wakeups, so that a woken reader finds Ended() true.
  ended = true;
  for (const auto& r : readers) r->wake.Notify();
  typed.Notify();
}

std::shared_ptr<Console::Reader> Console::Attach(pid_t pid) {
  auto r = std::make_shared<Reader>(executor, pid);
  r->pending = history;
  readers.push_back(r);
  return r;
}

void Console::Detach(const std::shared_ptr<Reader>& r) {
  readers.remove(r);
  // Nobody inherits the input; it stays free until the next TakeInput.
  if (holder == r) holder.reset();
}

void Console::TakeInput(const std::shared_ptr<Reader>& r) {
  if (holder && holder != r) {
    // The notice goes to the old holder alone, not into the log or history.
    holder->pending += fmt::format("\r\n[vmkiln: the console's input was taken over by pid {}]\r\n", r->pid);
    holder->wake.Notify();
  }
  holder = r;
}

void Console::Type(const std::shared_ptr<Reader>& r, std::string_view bytes) {
  if (holder != r || ended) return;
  input.append(bytes);
  typed.Notify();
}

std::string Console::TakeTyped() {
  std::string out;
  // The swap empties the queue, so no byte is handed out twice.
  out.swap(input);
  return out;
}

}  // namespace vmkiln::vm
