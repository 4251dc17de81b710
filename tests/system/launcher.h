#pragma once
// Running the built launcher as an administrator would: a short scratch directory per run (the
// definition, its disk, a hosts directory and the run's own TMPDIR), a bridge, the launcher with
// standard error in a pipe, the start of a guest waited for as far as a test needs, a second QMP
// monitor on QEMU to watch it, and the checks that every host resource of the run is gone
// afterwards.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/process.h"

namespace vmkiln::test {

using namespace std::chrono_literals;

// Booting the tiny guest under TCG takes 10-15 s, more while another test boots one too.
inline constexpr std::chrono::seconds kBootDeadline{180};

// The tiny guest's kernel and initrd directory (built once, shared by all test processes).
const std::string& TinyGuest();

// One run's directory /tmp/vkXXXXXX (also the VM name), with hosts/ and tmp/ inside, a bridge of
// its own, and the process made a reaper of orphans so a QEMU left behind can be found.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string dir;     // the scratch directory
  std::string name;    // the VM name: the definition is dir/name.yml
  std::string bridge;  // an up bridge in the test's namespace
  std::string Path(const std::string& rel) const { return dir + "/" + rel; }
  std::string Definition() const { return Path(name + ".yml"); }
  std::string Tmpdir() const { return Path("tmp"); }
  std::string Hosts() const { return Path("hosts"); }
  // Where WriteProgram puts the programs a test puts first on the launcher's PATH.
  std::string Bin() const { return Path("bin"); }

  // Writes the definition, with DIR, BRIDGE and GUEST replaced by the scratch directory, the
  // bridge and the tiny guest's directory.
  void WriteDefinition(std::string text) const;
  // Makes the empty disk dir/disk.qcow2 the definitions of most tests name, and writes the
  // definition.
  void WriteGuest(std::string definition) const;
  // A qcow2 image dir/rel of 16 MiB, its first `dataMiB` MiB written with the byte 0x5a.
  void MakeDisk(const std::string& rel, int dataMiB = 0) const;
  // An executable script Bin()/program, with the same words replaced as in the definition.
  void WriteProgram(const std::string& program, std::string script) const;

 private:
  std::string expand(std::string text) const;
};

// The started launcher: standard output into dir/stdout.log, standard error into a pipe.
class Launcher {
 public:
  // `env` entries override (or add to) the test's own environment; TMPDIR is the scratch's unless
  // `env` sets it. The launcher's arguments are `args`, by default the scratch's definition.
  Launcher(const Scratch& s, std::map<std::string, std::string> env = {}, std::vector<std::string> args = {});
  // A launcher still running when its test ends (a failed assertion) gets SIGTERM, so that it
  // shuts its guest down and releases what it made; SIGKILL when it does not end in time.
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  bool Started() const { return proc != nullptr; }
  pid_t Pid() const { return proc->Pid(); }
  // Sends `sig` and waits until the launcher has taken it off its pending set.
  void Signal(int sig);
  // Sends `sig` without waiting: the preparation takes a signal between its steps, the release not
  // at all (it would change nothing then).
  void Send(int sig);
  // Waits for the launcher's end without reading standard error (a QEMU that outlives the launcher
  // keeps that open); Finish() still reads it afterwards.
  void WaitExit() { (void)proc->Wait(); }
  // Whether the launcher ends within `limit` (it is not reaped: Finish() still is).
  bool EndsWithin(std::chrono::seconds limit) { return proc->AwaitEnd(std::chrono::steady_clock::now() + limit); }
  // Reads standard error into `err` until it holds `needle`; false when the deadline passes first.
  bool WaitErr(const std::string& needle, std::chrono::seconds deadline = std::chrono::seconds(30));
  // Waits until the launcher has said that the guest runs (READY=1 on its notification socket): its
  // monitor is connected, and resets and backups are served from then on.
  bool WaitRunning(std::chrono::seconds deadline = std::chrono::seconds(60));
  // Every notification the launcher sent so far, in order.
  std::vector<std::string> Notes();
  // Closes the reading end of the launcher's standard error: its next line meets a broken pipe.
  void CloseStderr() { errPipe.Close(); }
  // Waits for the end; returns the status, `err` then holds all of standard error.
  base::ExitStatus Finish();
  std::string err;

 private:
  // Takes the notifications that have come, without waiting (notesMutex held).
  void takeNotes();
  std::shared_ptr<base::Process> proc;
  base::Fd errPipe;
  // The launcher's NOTIFY_SOCKET, bound in the abstract namespace, and the thread that reads it.
  base::Fd notifySocket;
  std::mutex notesMutex;
  std::vector<std::string> notes;
  std::atomic<bool> stopNotes = false;
  std::thread noteReader;
};

// A genisoimage first on PATH that, once run, blocks until Release() and then runs the real one:
// it holds a launcher inside the seed's build, when its tap devices, hosts files and temporary
// directory exist.
class BlockedGenisoimage {
 public:
  explicit BlockedGenisoimage(const Scratch& s);
  // The launcher's environment entries that put it first on PATH (before the PATH of `env`, whose
  // other entries are kept).
  std::map<std::string, std::string> Env(std::map<std::string, std::string> env = {}) const;
  // Waits until it runs, blocked; its pid, -1 when it did not run within the deadline.
  pid_t WaitBlocked(std::chrono::seconds deadline = 60s) const;
  // Lets it go on: at once when it is blocked, else once it is. Gives up when `coming` says that it
  // will not run any more; fails the test when it did not come within the deadline.
  void Release(const std::function<bool()>& coming = [] { return true; }) const;

 private:
  std::string bin, fifo, pidfile;
};

// A client of a unix stream socket that a test's QEMU serves, line by line.
class LineSocket {
 public:
  // Connects, retrying until the socket accepts (60 s at most; a test failure then).
  explicit LineSocket(const std::string& socket);
  bool Ready() const { return fd.Valid(); }
  bool Write(const std::string& text);
  // The next line, without its line feed; "" when none came by `deadline` or the peer has gone.
  std::string Line(std::chrono::steady_clock::time_point deadline);

 private:
  base::Fd fd;
  std::string buf;
};

// A QMP client on a second monitor socket.
class Monitor {
 public:
  // Connects (retrying until the socket accepts), reads the greeting and negotiates.
  explicit Monitor(const std::string& socket);
  bool Ready() const { return conn.Ready(); }
  // Sends a command; returns its reply line (events are kept for WaitEvent).
  std::string Execute(const std::string& command);
  // The same with arguments, a JSON object's text.
  std::string Execute(const std::string& command, const std::string& arguments);
  // Waits for an event of that name; true when one came.
  bool WaitEvent(const std::string& name, std::chrono::seconds deadline = 60s);

 private:
  LineSocket conn;
  std::vector<std::string> events;
};

// The tiny guest's command channel: booted with "vmkiln.commands" on its kernel command line and
// its second serial port on a unix socket (-serial unix:SOCKET,server=on,wait=off), it runs the
// commands of scripts/build-tiny-guest.sh ("write DEV OFFSET_KIB LENGTH_KIB", "seq DEV...",
// "stop", "sync") one at a time.
class GuestCommands {
 public:
  explicit GuestCommands(const std::string& socket);
  bool Ready() const { return conn.Ready(); }
  // Sends `command`; its answer ("done write", "fail write", ...), "" when none came in time.
  std::string Run(const std::string& command, std::chrono::seconds deadline = 60s);

 private:
  LineSocket conn;
};

// How a test starts its guest; the defaults are what most tests wait for.
struct StartOptions {
  // The launcher's environment entries and arguments, as Launcher takes them.
  std::map<std::string, std::string> env{};
  std::vector<std::string> args{};
  // Waits for QEMU's pid in dir/qemu.pid (the definition's -pidfile). A pid file an earlier QEMU
  // of the scratch left there is removed before the start: its pid is not this QEMU's.
  bool pidfile = true;
  // Connects a second QMP monitor to dir/mon.sock (the definition's -qmp).
  bool monitor = false;
  // Waits until the launcher says that the guest runs.
  bool running = true;
  // When not empty, waits (last) until the launcher has written this to standard error.
  std::string err{};
};

// The launcher started on the scratch's guest, and the start waited for as `StartOptions` says.
// Each step that does not come fails the test (fatally) and ends the waiting: Up() tells whether
// the test can go on.
class Guest : public Launcher {
 public:
  // Starts the definition the scratch holds.
  explicit Guest(const Scratch& s, StartOptions o = {});
  bool Up() const { return up; }

  pid_t qemu = -1;               // with `pidfile`
  std::unique_ptr<Monitor> mon;  // with `monitor`

 private:
  void waitStart(const Scratch& s, const StartOptions& o);
  bool up = false;
};

// The launcher with `args` (by default the scratch's definition) run to its end, which must come
// with `status`: what it wrote to standard error. A refused start, or a command such as --check.
std::string RunToEnd(const Scratch& s, std::vector<std::string> args = {}, const std::string& status = "exit status 1");

// The scratch's guest started, waited for until it runs, and stopped with SIGTERM (status 143);
// its QEMU is gone with it. `whileUp` runs while the guest is up.
struct StoppedRun {
  std::string err;  // the launcher's standard error
  pid_t qemu = 0;   // 0 when the guest did not come up
};
StoppedRun RunThenStop(const Scratch& s, const std::function<void()>& whileUp = nullptr);

// The scratch's guest started, waited for until it runs, and its launcher killed with SIGKILL:
// QEMU still runs, and what the launcher made is left.
struct KilledRun {
  pid_t launcher = 0, qemu = 0;
};
KilledRun StartThenKill(const Scratch& s);

// Where a run would leave something of each kind of host resource (host::ResourceKinds), one row
// per kind: what is there now. (A test fails when a kind has no row.)
struct LeftOfKind {
  std::string_view kind;
  std::vector<std::string> (*left)(const Scratch& s);
};
std::span<const LeftOfKind> LeftOfKinds();

// Every host resource of the run released: nothing of any kind of host resource is left, and QEMU
// (when one was started) is gone too.
void ExpectReleased(const Scratch& s, pid_t qemu = -1);

// A paused machine without guest code (it never answers the power button), shutdown-timeout 0,
// `nics` NICs on the bridge each with an address and a hosts file, and a second monitor and QEMU's
// pid file for the test; `settings` come first.
std::string PausedGuest(const std::string& settings = "", int nics = 1);

// The launcher's environment entries (`env` and those) that put the fake qemu-system-x86_64 of
// tests/fixtures/programs/fake_qemu first on its PATH, its pid file the scratch's qemu.pid; `env`
// steers it (FAKE_QEMU_MODE, FAKE_QEMU_LOG, ...).
std::map<std::string, std::string> FakeQemu(const Scratch& s, std::map<std::string, std::string> env);

// The test's environment with the entries of `env` in place of (or besides) its own.
std::vector<std::string> EnvironWith(const std::map<std::string, std::string>& env);
// The value of PATH with `dir` first on the test's own.
std::string PathWith(const std::string& dir);
// The arguments process `pid` was started with, its program first.
std::vector<std::string> Cmdline(pid_t pid);

// Waits until `file` contains `needle` at least `count` times.
bool WaitFileContains(const std::string& file, const std::string& needle, int count = 1,
                      std::chrono::seconds deadline = kBootDeadline);
// Waits until `file` holds a process id; -1 when none came.
pid_t WaitPidfile(const std::string& file, std::chrono::seconds deadline = 60s);
// Waits until process `pid` has ended (reaping it when it came to this process as an orphan);
// kills it and returns false when it is still running at the deadline.
bool ProcessGone(pid_t pid, std::chrono::seconds deadline = 30s);

// The tap devices (qtap*) in the test's namespace.
std::vector<std::string> Qtaps();
// The lines of `text`, each without its line feed.
std::vector<std::string> Lines(const std::string& text);
// The entries of a directory, sorted.
std::vector<std::string> Entries(const std::string& dir);
// The text of the fatal line (the stamp checked and cut off), or "" with a test failure when
// `err` is not exactly one stamped line.
std::string FatalText(const std::string& err);

}  // namespace vmkiln::test
