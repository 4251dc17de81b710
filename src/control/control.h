#pragma once
// The control socket of a running launcher, RUNDIR/control (mode 0600, root's): what goes over it,
// for the launcher that serves it and for the commands that ask it (vmkiln --status and the
// others), and the guest's state as both show it.
//
// One JSON object per line each way. A client sends one request, {"command": "status"} (or
// "backup", "reset", "stop"), and reads replies until the last one. Every reply but the last is
// {"output": LINE}: a line the backup hook wrote, sent as it comes. The last one has "ok" (true or
// false), "error" when false, and what the command answers: "status" for status, "ended" for stop
// (how the guest's power-off ended). Each connection carries one request; only root's peers are
// served.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "control/states.h"

namespace vmkiln::control {

// A new command is one enumerator and its row in kCommands (a static_assert checks both), one row of
// the launcher's handlers (vm/dispatch.cpp) and its option in docs/reference.yml.
enum class Command { status, backup, reset, stop, console, count };

struct CommandRow {
  Command command;
  std::string_view name;  // in a request, and as the command line's --NAME
};

inline constexpr CommandRow kCommands[] = {
    {Command::status, "status"},
    {Command::backup, "backup"},
    {Command::reset, "reset"},
    {Command::stop, "stop"},
    {Command::console, "console"},
};

namespace internal {
constexpr bool commandRowsInOrder() {
  if (std::size(kCommands) != static_cast<size_t>(Command::count)) return false;
  for (size_t i = 0; i < std::size(kCommands); ++i)
    if (kCommands[i].command != static_cast<Command>(i)) return false;
  return true;
}
}  // namespace internal
static_assert(internal::commandRowsInOrder(), "every Command has its row in kCommands, in the enum's order");

std::string_view CommandName(Command c);
std::optional<Command> CommandNamed(std::string_view name);

// A launcher answers a client within this long. A command's connection may stay silent longer (a
// backup copies, a stop waits for the guest), so the client then sends kProbeLine on a second
// connection: a launcher that still serves its socket refuses it at once, whatever its guest does.
// One that neither replies nor refuses the probe within kAnswerWait is not answering.
inline constexpr std::chrono::seconds kAnswerWait{10};
// A request that names no command.
inline constexpr std::string_view kProbeLine = "{}\n";

// A request line is at most this long (its line feed included); a client has this long to send it.
inline constexpr size_t kMaxRequest = 4096;
inline constexpr std::chrono::seconds kRequestWait{10};
// A reply the client does not take within this long ends its connection.
inline constexpr std::chrono::seconds kReplyWait{10};

// One request: its command, for a backup whether it must copy every drive whole
// ({"command": "backup", "full": true}, vmkiln --backup --full), for the console whether the client
// types into it ("input": it has a terminal) and takes the input over from the one that holds it
// ("take", vmkiln --console --take).
struct Request {
  Command command = Command::status;
  bool full = false;
  bool input = false;
  bool take = false;
  bool operator==(const Request&) const = default;
};

// The request line of `r`, with its line feed.
std::string RequestLine(const Request& r);
// The request a line makes: "control: ..." when it is none.
base::Result<Request> ParseRequest(std::string_view line);

// Replies, each one line with its line feed.
std::string OutputLine(std::string_view text);

// A line of the backup's output longer than this reaches the client in pieces of at most this many
// bytes, each a reply of its own: a hook that writes without a line feed costs the launcher no more.
inline constexpr size_t kMaxOutputLine = 64 * 1024;

// A backup's output cut into its {"output": LINE} replies as it comes: a line without its line feed
// (and the carriage return before it), or a piece of kMaxOutputLine bytes at most, cut before a
// UTF-8 character that does not fit. Only the bytes of an unfinished line are kept, never more than
// about kMaxOutputLine, and each byte is looked at once.
class OutputLines {
 public:
  // Appends to `out` the replies of the lines (and pieces) that `bytes` completes.
  void Add(std::string_view bytes, std::string& out);
  // Appends the reply of the last line, when the output did not end with a line feed.
  void Flush(std::string& out);

 private:
  void cutPieces(std::string& out);
  std::string partial;
};
std::string DoneLine(nlohmann::json fields = nlohmann::json::object());
std::string FailedLine(std::string_view error);

// How a stop ended ("ended" of its reply): the guest powered off, or QEMU was ended in the first
// of three ways that worked, at shutdown-timeout or when the power-off could not be asked for (or
// before the guest ran): asked to quit over QMP (it closes its images), sent SIGTERM (so does it
// then), or killed.
namespace ended {
inline constexpr std::string_view kPoweredOff = "powered off";
inline constexpr std::string_view kQuitAtTimeout = "quit at shutdown-timeout";
inline constexpr std::string_view kTerminatedAtTimeout = "terminated at shutdown-timeout";
inline constexpr std::string_view kKilledAtTimeout = "killed at shutdown-timeout";
inline constexpr std::string_view kQuit = "quit";
inline constexpr std::string_view kTerminated = "terminated";
inline constexpr std::string_view kKilled = "killed";
// Every one of them, for the reference's test.
inline constexpr std::string_view kAll[] = {kPoweredOff, kQuitAtTimeout, kTerminatedAtTimeout, kKilledAtTimeout,
                                            kQuit,       kTerminated,    kKilled};
}  // namespace ended

// The keys of a guest's status object.
namespace key {
inline constexpr const char* kName = "name";
inline constexpr const char* kState = "state";
inline constexpr const char* kLauncher = "launcher";
inline constexpr const char* kQemu = "qemu";
inline constexpr const char* kUptime = "uptime";
inline constexpr const char* kTaps = "taps";
inline constexpr const char* kLastBackup = "last-backup";
inline constexpr const char* kQemuStatus = "qemu-status";
inline constexpr const char* kBackup = "backup";
inline constexpr const char* kWarnings = "warnings";
inline constexpr const char* kGuestAgent = "guest-agent";
inline constexpr const char* kConsoleLog = "console-log";
}  // namespace key

// What the backups of one drive have come to: the last file handed to the hook and, in incremental
// mode, the chain it belongs to.
struct DriveChain {
  int64_t drive = 0;    // its position in the definition, from 1
  std::string backup;   // the backup name of the last file handed over
  std::string kind;     // what that file is: "full" or "incremental"
  std::string chain;    // the chain's id; empty when the drive has none (full mode)
  int64_t seq = 0;      // the last file's place in the chain: 0 the full, then 1, 2, ...
  int64_t fullTime = 0; // when the chain's full backup was handed over, seconds since the epoch
  int64_t time = 0;     // when the last file was
  std::string reason;   // in incremental mode, why the last copy was a full one
  bool operator==(const DriveChain&) const = default;

  nlohmann::json Json() const;
  static std::optional<DriveChain> FromJson(const nlohmann::json& j);
};

// What the copies of a run were: all "full", all "incremental", or some of each ("mixed"); empty
// when none was made.
std::string RunKind(bool anyFull, bool anyIncremental);

// The outcome of a guest's last backup run, and where each drive's backups stand, kept in its run
// directory (LastBackupPath) from one launcher to the next.
struct LastBackup {
  int64_t time = 0;  // when it ended, seconds since the epoch
  bool ok = false;
  std::string error;  // why it failed
  std::string kind;   // RunKind of its copies
  bool quiesced = false;  // the guest's filesystems were frozen for the copies' instant
  std::vector<DriveChain> drives;  // in drive order, each drive that ever had a backup handed over
  bool operator==(const LastBackup&) const = default;

  // The entry of drive `drive` (from 1), made when there is none.
  DriveChain& Drive(int64_t drive);
  const DriveChain* FindDrive(int64_t drive) const;

  nlohmann::json Json() const;
  static std::optional<LastBackup> FromJson(const nlohmann::json& j);
};

// A guest's status object, as --status shows it and --list shows one row of: built here alone,
// whether the launcher answers it or a command reads it from the run directory.
struct GuestStatus {
  std::string name;
  State state = State::stopped;
  std::optional<int64_t> launcher;
  std::optional<int64_t> qemu;
  std::optional<int64_t> uptime;  // seconds since QEMU started, while it runs
  std::vector<std::string> taps;
  std::optional<LastBackup> lastBackup;
  // From a running launcher: QEMU's own state, and the backup run under way (drive N of M handed
  // over, and how much of the copies, which run together, is done when QEMU says so).
  std::optional<std::string> qemuStatus;
  struct Backup {
    size_t drive = 0, drives = 0;
    std::optional<int64_t> offset, len;
  };
  std::optional<Backup> backup;
  // With guest-agent, from a running launcher: whether the agent runs in the guest (its port is
  // open), and what it says of the guest's filesystems ("thawed", "frozen") and addresses.
  struct Agent {
    bool open = false;
    std::optional<std::string> filesystems;
    std::vector<std::string> addresses;  // ADDRESS/PREFIX of every interface but the loopback
  };
  std::optional<Agent> agent;
  // The console's log, with console (or, when no launcher answers, a log left there).
  std::optional<std::string> consoleLog;
  std::vector<std::string> warnings;

  nlohmann::json Json() const;
};

base::Status SaveLastBackup(const std::string& rundir, const LastBackup& b);
// None when there is none, or it cannot be read.
std::optional<LastBackup> LoadLastBackup(const std::string& rundir);

// "2026-12-17 03:00:12" in local time, as the lists show a time.
std::string LocalTime(int64_t t);
// "3d 4h", "2h 5m", "4m 12s", "9s": a duration in whole seconds, its two largest units.
std::string Span(int64_t seconds);

}  // namespace vmkiln::control
