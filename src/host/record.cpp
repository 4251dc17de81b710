#include "host/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "definition/names.h"

namespace vmkiln::host {
namespace {

using json = nlohmann::json;

// The largest record read; a real one holds a few hundred bytes.
constexpr size_t kMaxRecordSize = 1 << 20;

// The keys of the record itself; every other key names a kind of resource.
constexpr std::string_view kFormatKey = "format";
constexpr std::string_view kLauncherKey = "launcher";
constexpr std::string_view kQemuKey = "qemu";

template <class T>
std::optional<T> integer(const json& doc, std::string_view key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  const auto v = it->get<int64_t>();
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
    return std::nullopt;
  return static_cast<T>(v);
}

// The entries of one kind: a list's items, or one entry standing alone; null and "" are none.
std::vector<json> entries(const json& value) {
  std::vector<json> out;
  auto take = [&out](const json& v) {
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return;
    out.push_back(v);
  };
  if (value.is_array()) {
    for (const auto& v : value) take(v);
  } else {
    take(value);
  }
  return out;
}

}  // namespace

bool HostRecord::Empty() const {
  if (qemu) return false;
  for (const auto& [kind, list] : resources)
    if (!list.empty()) return false;
  return true;
}

base::Status SaveRecord(const std::string& rundir, const HostRecord& r) {
  json doc = json::object();
  doc[kFormatKey] = HostRecord::kFormat;
  doc[kLauncherKey] = r.launcher;
  if (r.qemu) doc[kQemuKey] = {{"pid", r.qemu->pid}, {"start", r.qemu->start}};
  for (const auto& [kind, list] : r.resources)
    if (!list.empty()) doc[kind] = list;
  const std::string path = definition::RecordPath(rundir), temporary = path + ".new";
  {
    base::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return base::Fail(base::SysError("open", temporary));
    if (auto st = base::WriteAll(fd.Get(), doc.dump() + "\n", temporary); !st) return st;
    if (::fsync(fd.Get()) != 0) return base::Fail(base::SysError("sync", temporary));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return base::Fail(base::SysError("rename", temporary + " " + path));
  base::Fd dir(::open(rundir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.Get());
  return {};
}

base::Result<std::optional<HostRecord>> LoadRecord(const std::string& rundir) {
  const std::string path = definition::RecordPath(rundir);
  auto text = base::ReadFile(path, kMaxRecordSize);
  if (!text) {
    if (text.error().HasErrno(ENOENT)) return std::optional<HostRecord>();
    return base::Fail(text.error());
  }
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail(fmt::format("vm: record {}: not JSON", path));
  if (!doc.is_object()) return base::Fail(fmt::format("vm: record {}: not a JSON object", path));

  HostRecord r;
  r.launcher = integer<pid_t>(doc, kLauncherKey).value_or(0);
  if (auto q = doc.find(kQemuKey); q != doc.end() && q->is_object()) {
    auto pid = integer<pid_t>(*q, "pid");
    auto start = integer<uint64_t>(*q, "start");
    if (pid && start) r.qemu = RecordedProcess{*pid, *start};
  }
  for (const auto& [key, value] : doc.items()) {
    if (key == kFormatKey || key == kLauncherKey || key == kQemuKey) continue;
    if (auto list = entries(value); !list.empty()) r.resources[key] = std::move(list);
  }
  return std::optional<HostRecord>(std::move(r));
}

base::Result<std::string> SetRecordAside(const std::string& rundir) {
  const std::string path = definition::RecordPath(rundir), aside = path + ".unreadable";
  if (::rename(path.c_str(), aside.c_str()) != 0) return base::Fail(base::SysError("rename", path + " " + aside));
  return aside;
}

base::Status RemoveRecord(const std::string& rundir) { return base::RemoveFile(definition::RecordPath(rundir)); }

std::optional<RecordedProcess> ProcessNow(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold anything; the fields that follow are plain. The
  // start time is the 22nd field, the 20th after the name.
  std::string_view rest(*stat);
  auto close = rest.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(close + 1);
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

}  // namespace vmkiln::host
