#pragma once
// QMP: the launcher's client of the QEMU Machine Protocol on QEMU's unix monitor socket.
//
// One QMP object serves one connection for the guest's whole life. Connect connects (waiting while
// QEMU has not yet created the socket or is not yet listening, and while another process serves
// it), negotiates the capabilities with "oob" enabled and returns a ready object. Commands are
// matched with their replies by id; any number may be in flight. Events are handed to listeners.
//
// Everything runs on the executor Connect was awaited on (the loop's one thread): the reading of
// the connection is a coroutine there, listeners run in it synchronously, one event after the
// other in the order they arrive. No thread is started here and no lock is needed.
//
// The connection goes through these phases, kept in `phase`:
//   connecting    Connect is connecting; there is no connection yet
//   initialising  the reading runs; Connect waits for the outcome of the capabilities step
//   ready         Connect has returned the object
//   closed        Close cut the connection while QEMU still had its end open
//   peerClosed    Close found QEMU's end closed already (QEMU had ended)
//   abandoned     Connect failed (or was cancelled) after connecting and cut the connection itself
//
// Lifetime: the reading coroutine holds a shared_ptr to the object, and so does every command
// while it runs. Cutting the connection (Close, or Connect failing) ends the reading at once. The
// descriptor is closed when the last reference to the object goes, so nothing ever reads or writes
// a reused descriptor number. The object must go before the executor's io_context does.
//
// Background problems (decoding failures, read errors, listener errors) are reported at once and in
// order: while Connect waits for the outcome of initialisation the first one is that outcome (and
// nothing more of that connection is reported when it fails); afterwards each goes to the caller's
// Warn, or, without one, is printed as "error: TEXT" on standard error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fd.h"
#include "base/loop.h"

namespace vmkiln::qmp {

using Duration = std::chrono::nanoseconds;

// One QMP event as a listener sees it.
struct EventData {
  // QEMU's event name, such as BLOCK_JOB_COMPLETED.
  std::string event;
  // The event's "data" object; an empty object when the event had none. Read-only for
  // listeners.
  nlohmann::json data = nlohmann::json::object();
  // From the event's "timestamp"; the epoch (the zero time) when its seconds are 0 or less or
  // it has none.
  std::chrono::system_clock::time_point timestamp{};
};

class QMP;

// The process that must serve the socket: QEMU as the launcher started it.
struct PeerProcess {
  // The pid of the process the launcher started, which leads a process group of its own: the
  // peer the kernel gives for the connected socket (SO_PEERCRED) must be that process or one of its
  // group (QEMU run by a wrapper that does not exec it). A socket served by any other process (the
  // stale socket of another QEMU) is refused before a line is written to it, and the connect goes
  // on waiting for this one.
  pid_t pid = 0;
  // When not -1, a descriptor that becomes readable once the peer has ended (the process
  // descriptor of QEMU): Connect then gives up at once ("qmp: QEMU has ended"), and so it does
  // when the connection ends while capabilities are negotiated. It stays the caller's.
  int endFd = -1;
};

// A listener runs on the loop, synchronously, in the order events arrive. An error it returns is
// reported as a background problem; the other listeners of the event still run. It must not
// block; what it starts that waits goes on as a coroutine of its own.
using EventHandler = std::function<base::Status(QMP&, const EventData&)>;

// A listener to register before the connection's first line is read, so that it misses nothing.
struct Listener {
  std::string event;
  EventHandler fn;
};

// Where background problems go, each at once and in order. Null: printed as "error: TEXT" lines.
using Warn = std::function<void(const base::Error&)>;

class QMP : public std::enable_shared_from_this<QMP> {
 public:
  // Connects to `socket` served by `peer`, registers `listeners` in their order, reads the
  // greeting, negotiates the capabilities and returns a ready object whose reading goes on as a
  // coroutine on the current executor. `timeout` bounds the connect phase (when it ends while
  // only another process served the socket, its refusal is the error: "connect SOCKET: the peer
  // is process N, not QEMU (pid M)"), the initialisation wait ("qmp: init timeout"), and the write
  // and the reply wait of every command. A cancelled Connect leaves nothing behind.
  static base::loop::Task<base::Result<std::shared_ptr<QMP>>> Connect(std::string socket, PeerProcess peer,
                                                                      Duration timeout, Warn warn,
                                                                      std::vector<Listener> listeners = {});

  QMP(const QMP&) = delete;
  QMP& operator=(const QMP&) = delete;
  ~QMP();

  // Sends `command` with `arguments` (an object, or null for none; an empty object is the same
  // as none) and returns the reply's "return" value, decoded (the last one when the reply repeats
  // the member). Errors: the write error ("write SOCKET: i/o timeout" when the line could not go
  // out in time), "qmp: command timeout", "qmp: the connection to QEMU has ended" (the reading
  // ended, or Close, while the reply was awaited), or "qmp: CLASS: DESC" for an error reply (its
  // cause is an error with the text DESC). A cancelled command withdraws its wait; its reply, if it
  // comes, is dropped. When `written` is given it is set once the whole line has gone out: an error
  // after that (no reply, the reading ended) is one of a request QEMU did receive.
  base::loop::Task<base::Result<nlohmann::json>> SendCommand(std::string command, nlohmann::json arguments,
                                                             bool* written = nullptr);

  // "system_powerdown" and "system_reset"; the return value is discarded. `written` as for
  // SendCommand.
  base::loop::Task<base::Status> Powerdown(bool* written = nullptr);
  base::loop::Task<base::Status> Reset();

  // Cuts the connection: the reading ends at once, commands waiting for their replies end with
  // "qmp: the connection to QEMU has ended", later commands fail at their write
  // ("write SOCKET: use of closed connection"). Calling it again does nothing.
  void Close();

  // Set once the reading has ended: QEMU closed its end (it ended), or Close cut the connection.
  // Nothing is read after it. Awaitable: Ended().Wait().
  base::loop::Flag& Ended() { return readEnded; }

  // Appends `fn` to the listeners of `event`. Returns true when that event already had a list
  // of listeners, false when this call created it. A null `fn` registers nothing and returns
  // false.
  bool AddEventListener(const std::string& event, EventHandler fn);

 private:
  // The fuzz target fuzz/qmp_fuzz.cpp defines LineProbe to run the reading of a connection on
  // bytes of its own; nothing else does.
  friend struct LineProbe;

  enum class Phase { connecting, initialising, ready, closed, peerClosed, abandoned };
  // What a waiting command receives: the "return" value or the error of an error reply.
  using Reply = std::variant<nlohmann::json, base::Error>;
  using Listeners = std::vector<EventHandler>;
  // A command waiting for its reply; woken when the reply comes and when the reading ends.
  struct Pending {
    explicit Pending(const base::loop::Executor& ex) : wake(ex) {}
    // Returns once the reply is there or `ended` is set.
    base::loop::Task<> Settled(const base::loop::Flag& ended);
    std::optional<Reply> reply;
    base::loop::Wakeup wake;
  };
  // The connection's socket on the executor (Asio's, kept out of this header).
  struct Link;

  QMP(const base::loop::Executor& ex, std::string socketPath, Duration limit, Warn warnFn);

  base::loop::Task<base::Status> connect(const PeerProcess& peer);
  // Takes the connected descriptor over.
  void attach(base::Fd fd);
  // Starts the reading coroutine.
  void startReading();
  // Reads the connection until it ends, then sets readEnded and wakes every waiting command.
  base::loop::Task<> listen(std::shared_ptr<QMP> self);
  base::loop::Task<> readLines();
  // Handles one line; false ends the reading.
  bool handleLine(const std::string& line);
  // The three kinds of line. replyPass: false when the line is no reply. greetingPass (given the
  // "QMP" member): false when the reading must end.
  bool replyPass(const nlohmann::json& msg);
  bool greetingPass(const nlohmann::json& greeting);
  void eventPass(const nlohmann::json& msg);
  base::loop::Task<> capabilities(std::shared_ptr<QMP> self);
  // Writes one whole line, waiting for the lines of other commands to go out first.
  base::loop::Task<base::Status> writeLine(const std::string& line);
  base::loop::Task<std::error_code> writeInTurn(const std::string& line);
  // Whether QEMU has answered the capabilities command (always command 1).
  bool capabilitiesAnswered() const;
  void report(const base::Error& err);
  // Decides the outcome of initialisation (the first decision stands).
  void endInit(base::Status outcome);
  // Cuts the connection (shutdown and the reading's read cancelled); leaves the phase alone.
  void cut();
  bool cutHere() const {
    return phase == Phase::closed || phase == Phase::peerClosed || phase == Phase::abandoned;
  }

  const base::loop::Executor executor;
  const std::string socket;
  const Duration timeout;
  const Warn warn;
  std::unique_ptr<Link> link;
  base::loop::Flag readEnded;

  Phase phase = Phase::connecting;
  // The outcome of initialisation, once decided; initDone is set with it.
  std::optional<base::Status> initOutcome;
  base::loop::Flag initDone;
  uint64_t requestID = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> pending;
  // Whether a command is writing its line; the others wait on writeTurn.
  bool writing = false;
  base::loop::Wakeup writeTurn;
  std::map<std::string, Listeners> handlers;
};

}  // namespace vmkiln::qmp
