#pragma once
// QMP: the launcher's client of the QEMU Machine Protocol on QEMU's unix monitor socket.
//
// One QMP object serves one connection for the guest's whole life. New connects (retrying while
// QEMU has not yet created the socket or is not yet listening, and while another process serves
// it), negotiates the capabilities with
// "oob" enabled and returns a ready object. Commands may be sent from any thread; their replies
// are matched by id. Events are handed to listeners, each event on a dispatch thread of its own.
//
// The connection goes through these phases, kept in `phase`:
//   connecting    New is connecting; there is no connection yet
//   initialising  the reading thread runs; New waits on errChInit for the outcome
//   ready         New has returned the object; background errors go to errCh
//   closed        Close cut the connection while QEMU still had its end open
//   peerClosed    Close found QEMU's end closed already (QEMU had ended)
//   abandoned     New failed after connecting and cut the connection itself
//
// Threads: one reading thread per connection, one capabilities thread per greeting, one
// dispatch thread per event. They are detached and each holds a shared_ptr to the QMP object, so
// the object outlives every thread that uses it. Cutting the connection (Close, or New failing)
// ends the reading thread's read. The descriptor itself is closed when the last reference to the
// object goes, so no thread can ever read or write a reused descriptor number.
//
// `mtx` guards everything that changes after New starts: phase, errChInit, requestID, pending,
// handlers and version. It is held only for bookkeeping, never while waiting on a channel or I/O.
//
// Background errors (decoding failures, read errors, listener errors, a failed capabilities
// step) go through sendError: while New is waiting for the outcome of initialisation they end
// that wait; afterwards they are offered to the caller's `errCh` (dropped when no receiver is
// ready at that moment; a buffered channel keeps them while it has room) or, with no errCh,
// printed as "error: TEXT" on standard error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/error.h"
#include "base/event.h"
#include "base/fd.h"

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
  // The peer's pid as the kernel gives it for the connected socket (SO_PEERCRED): a socket served
  // by any other process (the stale socket of another QEMU) is refused before a line is written
  // to it, and the connect goes on waiting for this one.
  pid_t pid = 0;
  // When not -1, a descriptor that becomes readable once the peer has ended (the process
  // descriptor of QEMU): New then gives up at once ("qmp: QEMU has ended"), and so it does when
  // the connection ends while capabilities are negotiated.
  int endFd = -1;
};

// A listener. An error it returns is reported through the background error path; the other
// listeners of the event still run.
using EventHandler = std::function<base::Status(QMP&, const EventData&)>;

// A listener to register before the connection's first line is read, so that it misses nothing.
struct Listener {
  std::string event;
  EventHandler fn;
};

// The channel for background errors. The run loop passes its unbuffered warnings channel.
using ErrorChannel = base::Channel<base::Error>;

class QMP : public std::enable_shared_from_this<QMP> {
 public:
  // Connects to `socket` served by `peer`, registers `listeners` in their order, negotiates the
  // capabilities and returns a ready object. `errCh` receives background errors once New has
  // returned; it may be null (errors are then printed as "error: TEXT"). `timeout` bounds the
  // connect phase (when it ends while only another process served the socket, its refusal is the
  // error: "connect SOCKET: the peer is process N, not QEMU (pid M)"), the initialisation wait,
  // and the write and the reply wait of every command.
  static base::Result<std::shared_ptr<QMP>> New(std::string socket, PeerProcess peer,
                                                std::shared_ptr<ErrorChannel> errCh, Duration timeout,
                                                std::vector<Listener> listeners = {});

  QMP(const QMP&) = delete;
  QMP& operator=(const QMP&) = delete;

  // Sends `command` with `arguments` (an object, or null for none; an empty object is the same
  // as none) and returns the reply's "return" value as the raw JSON text QEMU sent ("{}" for an
  // empty object). Errors: the write error, "qmp: command timeout", or "qmp: CLASS: DESC" for an
  // error reply (its cause is an error with the text DESC). Safe to call from several threads.
  base::Result<std::string> SendCommand(const std::string& command, const nlohmann::json& arguments);

  // "system_powerdown" and "system_reset"; the return value is discarded.
  base::Status Powerdown();
  base::Status Reset();

  // QEMU's version as "MAJOR.MINOR.MICRO".
  std::string Version() const;

  // Cuts the connection; the reading thread ends because its read fails. Later commands fail at
  // their write; commands already waiting end with "qmp: command timeout". Calling it again does
  // nothing.
  base::Status Close();

  // Set once the reading has ended: QEMU closed its end (it ended), or Close cut the connection.
  // Nothing is read after it; replies that were still awaited never come.
  base::Event& Ended() { return readEnded; }

  // Appends `fn` to the listeners of `event`. Returns true when that event already had a list
  // of listeners, false when this call created it. A null `fn` registers nothing and returns
  // false.
  bool AddEventListener(const std::string& event, EventHandler fn);

 private:
  // The fuzz target fuzz/qmp_fuzz.cpp defines LineProbe to run the reading of a connection on
  // bytes of its own; nothing else does.
  friend struct LineProbe;

  enum class Phase { connecting, initialising, ready, closed, peerClosed, abandoned };
  // What a reply slot receives: the raw "return" text or the error of an error reply.
  using Reply = std::variant<std::string, base::Error>;
  using Listeners = std::vector<EventHandler>;

  QMP(std::string socketPath, Duration limit, std::shared_ptr<ErrorChannel> errors);

  base::Status connect(const PeerProcess& peer);
  // Reads the connection until it ends, then sets readEnded.
  void listen();
  void readLines();
  // Handles one line; false ends the reading.
  bool handleLine(const std::string& line);
  // The three kinds of line. replyPass: false when the line is no reply. greetingPass (given the
  // "QMP" member): false when the reading must end.
  bool replyPass(const nlohmann::json& msg, std::string_view line);
  bool greetingPass(const nlohmann::json& greeting);
  void eventPass(const nlohmann::json& msg);
  void capabilities(int64_t major, int64_t minor, int64_t micro);
  void dispatch(const std::string& event, const nlohmann::json& data,
                std::chrono::system_clock::time_point ts, const Listeners& listeners);
  void sendError(const base::Error& err);
  // Ends the initialisation phase: retires errChInit and moves to `next`.
  void endInit(Phase next);
  bool closedByUs() const;

  const std::string socket;
  const Duration timeout;
  const std::shared_ptr<ErrorChannel> errCh;
  // The connection's descriptor: set once by connect, before any other thread can see the object,
  // and closed with the object.
  base::Fd conn;
  base::Event readEnded;

  mutable std::mutex mtx;
  Phase phase = Phase::connecting;
  std::shared_ptr<base::Channel<base::Status>> errChInit;
  uint64_t requestID = 0;
  std::map<uint64_t, std::shared_ptr<base::Channel<Reply>>> pending;
  std::map<std::string, Listeners> handlers;
  std::string version;
};

// Close of an absent object: does nothing and returns no error.
base::Status Close(const std::shared_ptr<QMP>& q);

// The raw JSON text of the last member `key` of the top-level object in `text`, which must be
// valid JSON; nothing when there is no such member.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

}  // namespace vmkiln::qmp
