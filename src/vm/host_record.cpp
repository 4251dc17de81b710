/*
 * Guards a guest's run directory with an fcntl lock and keeps a JSON record there of what a
 * launcher made on the host. The kernel drops the lock when the holding process ends, even if
 * killed, while the record stays on disk for a later launcher to load. Saving and loading share
 * one JSON layout, so a key changed in one must change in the other. ProcessNow yields the same
 * pid and start pair that the record stores, so the two can be compared.
 */
#include "vm/host_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/paths.h"

namespace vmkiln::vm {
namespace {

using json = nlohmann::json;

std::string lockPath(const std::string& rundir) { return base::paths::Join({rundir, "lock"}); }

// Start and length stay zero, and length 0 means up to the end of the file, so the lock covers the
// whole file even while it is empty.
struct flock writeLock() {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return l;
}

}  // namespace

base::Result<GuestLock> GuestLock::Take(const std::string& rundir, const std::string& name) {
  const std::string path = lockPath(rundir);
  for (;;) {
    base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return base::Fail(base::SysError("open", path));
    struct flock l = writeLock();
    if (::fcntl(fd.Get(), F_SETLK, &l) != 0) {
      if (errno != EACCES && errno != EAGAIN) return base::Fail(base::SysError("lock", path));
      struct flock held = writeLock();
      // The holder may let go between the two calls; F_GETLK then answers F_UNLCK and l_pid names
      // nobody, so the message leaves the pid out.
      const bool known = ::fcntl(fd.Get(), F_GETLK, &held) == 0 && held.l_type != F_UNLCK;
      return base::Fail(known ? fmt::format("vm: guest {} is run by another launcher (pid {})", name, held.l_pid)
                              : fmt::format("vm: guest {} is run by another launcher", name));
    }
    // The launcher that held the lock before may have removed the file while this one waited to
    // lock it: a lock on a file no longer at the path guards nothing.
    struct stat held {}, now {};
    // On a mismatch fd closes at the end of this pass, and the next one opens or creates the file
    // now at the path.
    if (::fstat(fd.Get(), &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev) {
      GuestLock lock;
      lock.path = path;
      lock.fd = std::move(fd);
      return lock;
    }
  }
}

// fcntl locks belong to the process: F_GETLK does not report the caller's own, and closing any
// descriptor of the file drops it. A launcher must not ask this about a directory whose lock it
// holds.
std::optional<pid_t> GuestLock::Holder(const std::string& rundir) {
  base::Fd fd(::open(lockPath(rundir).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct flock l = writeLock();
  if (::fcntl(fd.Get(), F_GETLK, &l) != 0 || l.l_type == F_UNLCK) return std::nullopt;
  return l.l_pid;
}

void GuestLock::RemoveFile() {
  if (!fd || path.empty()) return;
  ::unlink(path.c_str());
  // A second call does nothing, as the path may by then be another launcher's new lock file.
  path.clear();
}

std::string RecordPath(const std::string& rundir) { return base::paths::Join({rundir, "host.json"}); }

base::Status SaveRecord(const std::string& rundir, const HostRecord& r) {
  json taps = json::array();
  for (const auto& t : r.taps) taps.push_back({{"name", t.name}, {"bridge", t.bridge}});
  json doc = {{"launcher", r.launcher}, {"taps", taps}, {"hosts", r.hostsFiles}, {"tmpdir", r.tmpdir}};
  if (r.qemu) doc["qemu"] = {{"pid", r.qemu->pid}, {"start", r.qemu->start}};
  const std::string path = RecordPath(rundir), temporary = path + ".new";
  {
    base::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return base::Fail(base::SysError("open", temporary));
    if (auto st = base::WriteAll(fd.Get(), doc.dump() + "\n", temporary); !st) return st;
    // Flushed before the rename, so that a crash cannot leave the final name on a file whose
    // contents never reached the disk.
    if (::fsync(fd.Get()) != 0) return base::Fail(base::SysError("sync", temporary));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return base::Fail(base::SysError("rename", temporary + " " + path));
  base::Fd dir(::open(rundir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.Get());
  return {};
}

base::Result<std::optional<HostRecord>> LoadRecord(const std::string& rundir) {
  const std::string path = RecordPath(rundir);
  auto text = base::ReadFile(path, 1 << 20);
  if (!text) {
    // No record is a normal outcome, a success holding an empty optional; other read errors are
    // failures.
    if (text.error().HasErrno(ENOENT)) return std::optional<HostRecord>();
    return base::Fail(text.error());
  }
  try {
    json doc = json::parse(*text);
    HostRecord r;
    r.launcher = doc.at("launcher").get<pid_t>();
    for (const auto& t : doc.at("taps")) r.taps.push_back({t.at("name").get<std::string>(), t.at("bridge").get<std::string>()});
    r.hostsFiles = doc.at("hosts").get<std::vector<std::string>>();
    r.tmpdir = doc.at("tmpdir").get<std::string>();
    if (doc.contains("qemu")) r.qemu = RecordedProcess{doc["qemu"].at("pid").get<pid_t>(), doc["qemu"].at("start").get<uint64_t>()};
    return std::optional<HostRecord>(std::move(r));
  } catch (const json::exception& e) {
    return base::Fail(fmt::format("vm: record {}: {}", path, e.what()));
  }
}

base::Status RemoveRecord(const std::string& rundir) {
  return base::RemoveFile(RecordPath(rundir));
}

std::optional<RecordedProcess> ProcessNow(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold anything; the fields that follow are plain. The
  // start time is the 22nd field, the 20th after the name.
  std::string_view rest(*stat);
  // The last parenthesis ends the name, since the name may contain some: in "42 (a) b) S 1" the
  // rest is " S 1".
  auto close = rest.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(close + 1);
  // Field 0 is the state, the 3rd of the line, so field 19 is the 22nd; that last pass stops at
  // its first digit instead of skipping it.
  for (int field = 0; field < 20; ++field) {
    auto at = rest.find_first_not_of(' ');
    if (at == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(at);
    // A zombie has ended; only its parent has not collected it yet.
    if (field == 0 && rest.starts_with('Z')) return std::nullopt;
    if (field < 19) rest.remove_prefix(std::min(rest.find(' '), rest.size()));
  }
  uint64_t start = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
  if (ec != std::errc()) return std::nullopt;
  return RecordedProcess{pid, start};
}

}  // namespace vmkiln::vm
