#include "control/control.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/local_time.h"
#include "definition/names.h"

namespace vmkiln::control {

using nlohmann::json;

std::string_view CommandName(Command c) {
  // `c` needs a row in kCommands, which Command::count lacks, because the search result is
  // dereferenced directly.
  return std::ranges::find(kCommands, c, &CommandRow::command)->name;
}

std::optional<Command> CommandNamed(std::string_view name) {
  const auto row = std::ranges::find(kCommands, name, &CommandRow::name);
  if (row == std::end(kCommands)) return std::nullopt;
  return row->command;
}

std::string RequestLine(const Request& r) {
  json j{{"command", CommandName(r.command)}};
  if (r.full) j["full"] = true;
  if (r.input) j["input"] = true;
  if (r.take) j["take"] = true;
  return base::DumpJson(j) + "\n";
}

base::Result<Request> ParseRequest(std::string_view line) {
  const json j = base::ParseJson(line);
  if (j.is_discarded() || !j.is_object()) return base::Fail("control: a request is one JSON object on one line");
  const auto c = j.find("command");
  if (c == j.end() || !c->is_string()) return base::Fail("control: the request names no command");
  const auto command = CommandNamed(c->get<std::string>());
  if (!command) return base::Fail(fmt::format("control: unknown command {}", base::DumpJson(*c)));
  Request r;
  r.command = *command;
  // The options of a command, each true or false.
  const struct {
    const char* key;
    Command command;
    bool Request::*field;
  } options[] = {{"full", Command::backup, &Request::full},
                 {"input", Command::console, &Request::input},
                 {"take", Command::console, &Request::take}};
  for (const auto& o : options) {
    const auto f = j.find(o.key);
    if (f == j.end()) continue;
    if (!f->is_boolean()) return base::Fail(fmt::format("control: \"{}\" is true or false", o.key));
    if (*command != o.command)
      return base::Fail(fmt::format("control: \"{}\" is for {} only", o.key,
                                    o.command == Command::backup ? "a backup" : "the console"));
    r.*o.field = f->get<bool>();
  }
  return r;
}

std::string OutputLine(std::string_view text) {
  // Output that is not UTF-8 is passed on with its bad bytes replaced.
  return base::DumpJsonReplacing(json{{"output", text}}) + "\n";
}

void OutputLines::Add(std::string_view bytes, std::string& out) {
  for (;;) {
    const size_t nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    while (!line.empty()) {
      // Taken in steps, so that the unfinished line never holds much more than one piece.
      const size_t room = kMaxOutputLine + 2 - partial.size();
      // cutPieces leaves at most kMaxOutputLine + 1 bytes, so there is room for at least one more
      // byte and the loop always advances.
      partial.append(line.substr(0, room));
      line.remove_prefix(std::min(room, line.size()));
      cutPieces(out);
    }
    if (nl == std::string_view::npos) return;
    // The carriage return may have come in an earlier call, so it is looked for in `partial`, not
    // in `bytes`.
    if (!partial.empty() && partial.back() == '\r') partial.pop_back();
    out += OutputLine(partial);
    partial.clear();
    bytes.remove_prefix(nl + 1);
  }
}

void OutputLines::cutPieces(std::string& out) {
  // One byte more than a piece may be a carriage return whose line feed is still to come.
  while (partial.size() > kMaxOutputLine && !(partial.size() == kMaxOutputLine + 1 && partial.back() == '\r')) {
    // The piece ends before a character that would not fit in it whole.
    const auto byte = [this](size_t i) { return static_cast<unsigned char>(partial[i]); };
    // Steps back over at most 3 continuation bytes to the start of the character at the bound. A
    // 3-byte character starting at 65535 would end at 65538, beyond 65536, so the piece ends at
    // 65535 and the character opens the next one.
    size_t cut = kMaxOutputLine;
    while (cut > kMaxOutputLine - 3 && (byte(cut) & 0xC0) == 0x80) --cut;
    const size_t length = byte(cut) >= 0xF0 ? 4 : byte(cut) >= 0xE0 ? 3 : byte(cut) >= 0xC0 ? 2 : 1;
    if (cut + length <= kMaxOutputLine) cut = kMaxOutputLine;  // stray bytes, no UTF-8: cut at the bound
    out += OutputLine(std::string_view(partial).substr(0, cut));
    partial.erase(0, cut);
  }
}

void OutputLines::Flush(std::string& out) {
  if (!partial.empty()) out += OutputLine(partial);
  partial.clear();
}

std::string DoneLine(json fields) {
  fields["ok"] = true;
  return base::DumpJsonReplacing(fields) + "\n";
}

std::string FailedLine(std::string_view error) {
  return base::DumpJsonReplacing(json{{"ok", false}, {"error", error}}) + "\n";
}

namespace {

std::string textOf(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t integerOf(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

json DriveChain::Json() const {
  json j{{"drive", drive}, {"backup", backup}, {"kind", kind}, {"time", time}};
  if (!chain.empty()) {
    j["chain"] = chain;
    j["seq"] = seq;
    j["full-time"] = fullTime;
  }
  if (!reason.empty()) j["reason"] = reason;
  return j;
}

std::optional<DriveChain> DriveChain::FromJson(const json& j) {
  if (!j.is_object() || integerOf(j, "drive") <= 0) return std::nullopt;
  DriveChain d{integerOf(j, "drive"), textOf(j, "backup"), textOf(j, "kind"), textOf(j, "chain"), integerOf(j, "seq"),
               integerOf(j, "full-time"), integerOf(j, "time"), textOf(j, "reason")};
  if (d.seq < 0) return std::nullopt;
  return d;
}

std::string RunKind(bool anyFull, bool anyIncremental) {
  if (anyFull && anyIncremental) return "mixed";
  if (anyFull) return "full";
  if (anyIncremental) return "incremental";
  return "";
}

DriveChain& LastBackup::Drive(int64_t drive) {
  auto at = std::ranges::find_if(drives, [drive](const DriveChain& d) { return d.drive >= drive; });
  if (at != drives.end() && at->drive == drive) return *at;
  DriveChain entry;
  entry.drive = drive;
  return *drives.insert(at, std::move(entry));
}

const DriveChain* LastBackup::FindDrive(int64_t drive) const {
  const auto at = std::ranges::find(drives, drive, &DriveChain::drive);
  return at == drives.end() ? nullptr : &*at;
}

json LastBackup::Json() const {
  json j{{"time", time}, {"ok", ok}};
  if (!ok) j["error"] = error;
  if (!kind.empty()) j["kind"] = kind;
  if (quiesced) j["quiesced"] = true;
  if (!drives.empty()) {
    j["drives"] = json::array();
    for (const auto& d : drives) j["drives"].push_back(d.Json());
  }
  return j;
}

std::optional<LastBackup> LastBackup::FromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto t = j.find("time");
  const auto ok = j.find("ok");
  if (t == j.end() || !t->is_number_integer() || ok == j.end() || !ok->is_boolean()) return std::nullopt;
  LastBackup b{t->get<int64_t>(), ok->get<bool>(), textOf(j, "error"), textOf(j, "kind"), false, {}};
  if (const auto q = j.find("quiesced"); q != j.end() && q->is_boolean()) b.quiesced = q->get<bool>();
  // An entry this version cannot read is left out: its drive's next run is a full one.
  if (const auto d = j.find("drives"); d != j.end() && d->is_array())
    for (const auto& entry : *d)
      if (auto chain = DriveChain::FromJson(entry); chain && !b.FindDrive(chain->drive)) b.Drive(chain->drive) = *chain;
  return b;
}

json GuestStatus::Json() const {
  auto orNull = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  json s = json::object();
  s[key::kName] = name;
  s[key::kState] = Shown(state);
  s[key::kLauncher] = orNull(launcher);
  s[key::kQemu] = orNull(qemu);
  s[key::kUptime] = orNull(uptime);
  s[key::kTaps] = taps;
  s[key::kLastBackup] = lastBackup ? lastBackup->Json() : json(nullptr);
  s[key::kQemuStatus] = orNull(qemuStatus);
  s[key::kBackup] = nullptr;
  if (backup) {
    json b{{"drive", backup->drive}, {"drives", backup->drives}};
    if (backup->offset) b["offset"] = *backup->offset;
    if (backup->len) b["len"] = *backup->len;
    s[key::kBackup] = b;
  }
  if (agent) {
    json a{{"open", agent->open}, {"addresses", agent->addresses}};
    a["filesystems"] = agent->filesystems ? json(*agent->filesystems) : json(nullptr);
    s[key::kGuestAgent] = a;
  }
  if (consoleLog) s[key::kConsoleLog] = *consoleLog;
  s[key::kWarnings] = warnings;
  return s;
}

base::Status SaveLastBackup(const std::string& rundir, const LastBackup& b) {
  return base::ReplaceFile(definition::LastBackupPath(rundir),
                           base::DumpJsonReplacing(b.Json()) + "\n", 0600);
}

std::optional<LastBackup> LoadLastBackup(const std::string& rundir) {
  auto text = base::ReadRegularFile(definition::LastBackupPath(rundir), 65536);
  if (!text) return std::nullopt;
  return LastBackup::FromJson(base::ParseJson(*text));
}

std::string LocalTime(int64_t t) { return base::LocalTime(t, "%Y-%m-%d %H:%M:%S"); }

std::string Span(int64_t s) {
  if (s < 0) s = 0;
  // Smaller units are cut off, not rounded: 93784 seconds is 1 day, 2 hours, 3 minutes and 4
  // seconds, and shows as "1d 2h".
  const int64_t d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
  if (d > 0) return fmt::format("{}d {}h", d, h);
  if (h > 0) return fmt::format("{}h {}m", h, m);
  if (m > 0) return fmt::format("{}m {}s", m, sec);
  return fmt::format("{}s", sec);
}

}  // namespace vmkiln::control
