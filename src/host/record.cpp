/*
 * Keeps a guest's record as one JSON object in its run directory, and looks in /proc for the
 * processes that matter to it. Saving and loading mirror each other: three reserved keys hold the
 * record's own fields, and each other key holds one kind's entries as raw JSON. A process is
 * identified by its pid together with its start time, because the kernel reuses pids. The search
 * for a QEMU reads each process's arguments and uid, then hands them to a matching step that
 * touches nothing on the system.
 */
#include "host/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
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

// Gives the number under `key` only when it is an integer that fits T. For a 32-bit pid_t,
// 2147483648 yields none instead of wrapping to a negative pid; a string or 12.0 yields none too.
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
  // The lower bound refuses -1 for an unsigned T. The v > 0 test comes first so that a negative
  // value is never cast to a huge unsigned one and refused for a signed T.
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

// The record's text: a regular file at the path itself (a link there is not followed), opened
// without waiting for a writer, at most kMaxRecordSize bytes.
base::Result<std::string> readRecord(const std::string& path) {
  // Without O_NONBLOCK, a FIFO at the path would block the open until a writer came. The type is
  // then checked on the open descriptor, so the file checked is the file read.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ELOOP) return base::Fail(fmt::format("vm: record {}: a symbolic link, not followed", path));
  if (!fd) return base::Fail(base::SysError("open", path));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::SysError("stat", path));
  if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("vm: record {}: not a regular file", path));
  return base::ReadAll(fd.Get(), path, kMaxRecordSize);
}

}  // namespace

// The launcher's pid does not count: a record that names only its launcher is empty, as is one
// whose kinds all have empty lists.
bool HostRecord::Empty() const {
  if (qemu || qemuStarting) return false;
  for (const auto& [kind, list] : resources)
    if (!list.empty()) return false;
  return true;
}

base::Status SaveRecord(const std::string& rundir, const HostRecord& r) {
  json doc = json::object();
  doc[kFormatKey] = HostRecord::kFormat;
  doc[kLauncherKey] = r.launcher;
  // A known process takes precedence over the starting mark, so at most one of the two forms is
  // written; LoadRecord tests them in the same order.
  if (r.qemu)
    doc[kQemuKey] = {{"pid", r.qemu->pid}, {"start", r.qemu->start}};
  else if (r.qemuStarting)
    doc[kQemuKey] = {{"starting", true}};
  for (const auto& [kind, list] : r.resources)
    if (!list.empty()) doc[kind] = list;
  // A new file every time, never one found at the path (nor what a link there points to).
  return base::ReplaceFile(definition::RecordPath(rundir), base::DumpJson(doc) + "\n", 0600);
}

// Three outcomes: no file is a success holding nothing, a readable record is a success holding it,
// and anything else is an error. Callers must not take the error for "no record".
base::Result<std::optional<HostRecord>> LoadRecord(const std::string& rundir) {
  const std::string path = definition::RecordPath(rundir);
  auto text = readRecord(path);
  if (!text) {
    if (text.error().HasErrno(ENOENT)) return std::optional<HostRecord>();
    return base::Fail(text.error());
  }
  json doc = base::ParseJson(*text);
  if (doc.is_discarded()) return base::Fail(fmt::format("vm: record {}: not JSON", path));
  if (!doc.is_object()) return base::Fail(fmt::format("vm: record {}: not a JSON object", path));

  HostRecord r;
  // A missing or unusable launcher pid becomes 0 and does not fail the load, so the resources
  // listed beside it can still be reclaimed.
  r.launcher = integer<pid_t>(doc, kLauncherKey).value_or(0);
  if (auto q = doc.find(kQemuKey); q != doc.end() && q->is_object()) {
    auto pid = integer<pid_t>(*q, "pid");
    auto start = integer<uint64_t>(*q, "start");
    // Both numbers are needed: a pid without its start time could belong to an unrelated later
    // process.
    if (pid && start)
      r.qemu = RecordedProcess{*pid, *start};
    else if (auto starting = q->find("starting"); starting != q->end() && *starting == true)
      r.qemuStarting = true;
  }
  // Keys are not checked against known kinds, so unknown ones survive a load and a save. A kind
  // can't be called by a reserved key, since it would be skipped here.
  for (const auto& [key, value] : doc.items()) {
    if (key == kFormatKey || key == kLauncherKey || key == kQemuKey) continue;
    if (auto list = entries(value); !list.empty()) r.resources[key] = std::move(list);
  }
  return std::optional<HostRecord>(std::move(r));
}

// Returns the new path. A file already set aside under that name is replaced, so only the latest
// is kept.
base::Result<std::string> SetRecordAside(const std::string& rundir) {
  const std::string path = definition::RecordPath(rundir), aside = path + ".unreadable";
  if (::rename(path.c_str(), aside.c_str()) != 0) return base::Fail(base::SysError("rename", path + " " + aside));
  return aside;
}

base::Status RemoveRecord(const std::string& rundir) { return base::RemoveFile(definition::RecordPath(rundir)); }

// Gives none for a process that is gone, is a zombie or can't be read, and for pid 0, which
// LoadRecord uses for an unknown launcher.
std::optional<RecordedProcess> ProcessNow(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold anything; the fields that follow are plain. The
  // start time is the 22nd field, the 20th after the name.
  std::string_view rest(*stat);
  // The last ')' is taken because the name may contain one: in "7 (a) b) S 1", the fields begin at
  // "S".
  auto close = rest.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(close + 1);
  for (int field = 0; field < 20; ++field) {
    auto at = rest.find_first_not_of(' ');
    if (at == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(at);
    // A zombie has ended; only its parent has not collected it yet.
    if (field == 0 && rest.starts_with('Z')) return std::nullopt;
    // The 20th pass only skips spaces, leaving `rest` at the start time. A line that ends early
    // leaves `rest` empty, and the next pass returns none.
    if (field < 19) rest.remove_prefix(std::min(rest.find(' '), rest.size()));
  }
  uint64_t start = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
  if (ec != std::errc()) return std::nullopt;
  return RecordedProcess{pid, start};
}

namespace {

std::string doubleCommas(std::string_view text) {
  std::string doubled;
  for (char c : text) doubled += c == ',' ? std::string(",,") : std::string(1, c);
  return doubled;
}

// Whether `arg` holds `path` standing alone, in itself or in one of its option values: after its
// start, ':' or '=', before its end or ','.
bool holdsPath(std::string_view arg, std::string_view path) {
  // The search resumes one character on, since a later occurrence may stand alone. "/r/q" is found
  // in "unix:/r/q,server=on" but not in "/r/q2" or "/x/r/q".
  for (size_t at = arg.find(path); at != std::string_view::npos; at = arg.find(path, at + 1)) {
    const size_t end = at + path.size();
    if ((at == 0 || arg[at - 1] == ':' || arg[at - 1] == '=') && (end == arg.size() || arg[end] == ','))
      return true;
  }
  return false;
}

// The guest name a -name option value gives: its first part (or its guest= part), commas doubled
// as QEMU's options take them.
std::string nameOf(std::string_view value) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (size_t at = 0; at < value.size(); ++at) {
    if (value[at] != ',') continue;
    // A doubled comma is part of the value, so both characters are passed over. "a,,b,process=x"
    // splits into "a,,b" and "process=x", and the name returned keeps its doubled comma.
    if (at + 1 < value.size() && value[at + 1] == ',') {
      ++at;
      continue;
    }
    parts.push_back(value.substr(from, at - from));
    from = at + 1;
  }
  parts.push_back(value.substr(from));
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].starts_with("guest=")) return std::string(parts[i].substr(6));
    if (i == 0 && parts[i].find('=') == std::string_view::npos) return std::string(parts[i]);
  }
  return "";
}

// An empty command line, as kernel threads have, gives none, so callers can count on at least one
// argument.
std::optional<ProcessFacts> factsOf(pid_t pid) {
  const std::string dir = fmt::format("/proc/{}", pid);
  auto cmdline = base::ReadFile(dir + "/cmdline", 1 << 20);
  if (!cmdline || cmdline->empty()) return std::nullopt;
  ProcessFacts p;
  p.pid = pid;
  std::string_view rest(*cmdline);
  while (!rest.empty()) {
    const size_t nul = std::min(rest.find('\0'), rest.size());
    p.args.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(std::min(nul + 1, rest.size()));
  }
  // The real uid is the first of the four on the status file's Uid line.
  auto status = base::ReadFile(dir + "/status", 1 << 16);
  if (!status) return std::nullopt;
  const size_t line = status->find("\nUid:");
  if (line == std::string::npos) return std::nullopt;
  std::string_view uid = std::string_view(*status).substr(line + 5);
  uid.remove_prefix(std::min(uid.find_first_not_of(" \t"), uid.size()));
  if (std::from_chars(uid.data(), uid.data() + uid.size(), p.uid).ec != std::errc()) return std::nullopt;
  return p;
}

}  // namespace

// The program and socket tests come first and fail silently, as most processes are unrelated. Only
// a process that holds the socket path gets a reason when its uid or name differs.
QemuMatch MatchQemu(const ProcessFacts& process, const GuestQemu& guest) {
  if (process.args.empty()) return {};
  // With no '/' in the argument, rfind gives npos and adding 1 wraps to 0, which keeps the whole
  // string.
  const std::string_view program = std::string_view(process.args[0]).substr(process.args[0].rfind('/') + 1);
  if (!program.starts_with("qemu-system-")) return {};
  const std::string doubled = doubleCommas(guest.socket);
  const auto args = std::span(process.args).subspan(1);
  if (std::none_of(args.begin(), args.end(),
                   [&](const std::string& a) { return holdsPath(a, guest.socket) || holdsPath(a, doubled); }))
    return {};
  const std::string prefix = fmt::format("vm: process {} ({}) names the QMP socket of guest {} but ", process.pid,
                                         program, guest.name);
  // Without a known uid this test is skipped, and a process of any user can match.
  if (guest.uid && process.uid != *guest.uid)
    return {QemuMatch::partly,
            fmt::format("{}runs as uid {}, not as the run-as user's uid {}: not the guest's QEMU", prefix, process.uid,
                        *guest.uid)};
  // Both sides of the comparison have doubled commas. One fitting -name is enough, and the last
  // argument is not tested as an option because no value follows it.
  bool named = false;
  for (size_t i = 0; i + 1 < args.size() && !named; ++i)
    named = (args[i] == "-name" || args[i] == "--name") && nameOf(args[i + 1]) == doubleCommas(guest.name);
  if (!named)
    return {QemuMatch::partly, fmt::format("{}does not name the guest (-name {}): not the guest's QEMU", prefix,
                                           doubleCommas(guest.name))};
  return {QemuMatch::guest, ""};
}

FoundQemu FindQemu(const GuestQemu& guest) {
  FoundQemu found;
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string dir = e.path().filename();
    pid_t pid = 0;
    auto [end, err] = std::from_chars(dir.data(), dir.data() + dir.size(), pid);
    if (err != std::errc() || end != dir.data() + dir.size() || pid == ::getpid()) continue;
    pids.push_back(pid);
  }
  // Ascending order makes the lowest matching pid the one returned, and gives the partial matches
  // a stable order.
  std::sort(pids.begin(), pids.end());
  for (const pid_t pid : pids) {
    const auto facts = factsOf(pid);
    // A process may end between the listing and this read; it is passed over.
    if (!facts) continue;
    QemuMatch m = MatchQemu(*facts, guest);
    if (m.kind == QemuMatch::partly) found.notCounted.push_back(std::move(m.why));
    // The loop goes on after a match, so that partial matches with higher pids are still reported.
    if (m.kind == QemuMatch::guest && !found.pid) found.pid = pid;
  }
  return found;
}

}  // namespace vmkiln::host
