#pragma once
// QMP: the launcher's client of the QEMU Machine Protocol on QEMU's unix monitor socket.
//
// One QMP object serves one connection for the guest's whole life. New connects (retrying while
// QEMU has not yet created the socket or is not yet listening), negotiates the capabilities with
// "oob" enabled and returns a ready object. Commands may be sent from any thread; their replies
// are matched by id. Events are handed to listeners, each event on a dispatch thread of its own.
//
// Threads: one reading thread per connection, one capabilities thread per greeting, one
// dispatch thread per event. They are detached and each holds a shared_ptr to the QMP object, so
// the object outlives every thread that uses it. Close() shuts the connection down: the reading
// thread's read then fails and the thread ends. The descriptor itself is closed when the last
// reference to the object goes, so no thread can ever read or write a reused descriptor number.
//
// Locks: `mtx` guards requestID, pending, handlers and version; `mtxBlock` guards pendingBlock;
// `mtxInit` guards the errChInit field. No two of them are held together, and none is held
// while waiting on a channel or on I/O.
//
// Background errors (decoding failures, read errors, listener errors, a failed capabilities
// step) go through sendError: while New is waiting for the outcome of initialisation they end
// that wait; afterwards they are offered to the caller's `errCh` (dropped when no receiver is
// ready at that moment; a buffered channel keeps them while it has room) or, with no errCh,
// printed as "error: TEXT" on standard error.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/error.h"

namespace vmkiln::qmp {

using Duration = std::chrono::nanoseconds;

// One QMP event as a listener sees it.
struct EventData {
  // QEMU's event name, such as BLOCK_JOB_COMPLETED.
  std::string Event;
  // The event's "data" object; an empty object when the event had none. Read-only for
  // listeners.
  nlohmann::json Data = nlohmann::json::object();
  // From the event's "timestamp"; the epoch (the zero time) when its seconds are 0 or less or
  // it has none.
  std::chrono::system_clock::time_point Timestamp{};
};

class QMP;

// A listener. An error it returns is reported through the background error path; the other
// listeners of the event still run.
using EventHandler = std::function<base::Status(QMP&, const EventData&)>;

// The channel for background errors. The run loop passes its unbuffered warnings channel.
using ErrorChannel = base::Channel<base::Error>;

class QMP : public std::enable_shared_from_this<QMP> {
 public:
  // Connects to `socket`, negotiates the capabilities and returns a ready object.
  // `errCh` receives background errors once New has returned; it may be null (errors are then
  // printed as "error: TEXT"). `timeout` bounds the connect phase, the initialisation wait, and
  // the write and the reply wait of every command.
  static base::Result<std::shared_ptr<QMP>> New(std::string socket, std::shared_ptr<ErrorChannel> errCh,
                                                Duration timeout);

  ~QMP();
  QMP(const QMP&) = delete;
  QMP& operator=(const QMP&) = delete;

  // Sends `command` with `arguments` (an object, or null for none; an empty object is the same
  // as none) and returns the raw JSON text of the reply's "return" value ("{}" for an empty
  // object). Errors: the write error, "qmp: command timeout", or "qmp: CLASS: DESC" for an error
  // reply (its cause is an error with the text DESC). Safe to call from several threads.
  base::Result<std::string> SendCommand(const std::string& command, const nlohmann::json& arguments);

  // "system_powerdown" and "system_reset"; the return value is discarded.
  base::Status Powerdown();
  base::Status Reset();

  // QEMU's version as "MAJOR.MINOR.MICRO".
  std::string Version() const;

  // Shuts the connection down; the reading thread ends because its read fails. Later commands
  // fail at their write; commands already waiting end with "qmp: command timeout". Calling it
  // again does nothing.
  base::Status Close();

  // Appends `fn` to the listeners of `event`. Returns true when that event already had a list
  // of listeners, false when this call created it. A null `fn` registers nothing and returns
  // false.
  bool AddEventListener(const std::string& event, EventHandler fn);

  // Copies drive `device` (a block device or node name) into a new qcow2 image at `target` with
  // QEMU's drive-backup job and waits until the job completes, fails or is cancelled, or until
  // `timeout` has passed since QEMU accepted the job. The job's id is `device`.
  // Errors: the error of SendCommand, "qmp: drive backup: timeout",
  // "qmp: drive backup: job error: OPERATION - ACTION", "qmp: drive backup: cancelled",
  // "qmp: drive backup: ERROR" and "qmp: drive backup: write mismatch: OFFSET != LEN".
  // Event members that are not texts print as JSON; a missing member prints as "unknown".
  base::Status DriveBackup(const std::string& device, const std::string& target, Duration timeout);

 private:
  friend base::Status blockStatusHandler(QMP& q, const EventData& ev);

  // What a reply slot receives: the raw "return" text or the error of an error reply.
  using Reply = std::variant<std::string, base::Error>;
  using Listeners = std::vector<EventHandler>;

  // One drive-backup job that waits for its block-job events. Events are handed over on `ch`
  // (unbuffered). Withdrawing the waiter closes `ch`; that closing is the job's "done" signal:
  // it releases every dispatch thread still trying to hand over an event, now and later.
  struct blockWaiter {
    std::shared_ptr<base::Channel<EventData>> ch;
  };

  QMP(std::string socket, Duration timeout, std::shared_ptr<base::Channel<base::Status>> errChInit,
      std::shared_ptr<ErrorChannel> errCh);

  void listen();
  bool handleLine(const std::string& line);
  void capabilities(int64_t major, int64_t minor, int64_t micro);
  void dispatch(const std::string& event, const nlohmann::json& data,
                std::chrono::system_clock::time_point ts, const Listeners& listeners);
  void sendError(const base::Error& err);
  void retireInit();
  void shutdownConn();

  const std::string socket;
  const Duration timeout;
  int conn = -1;  // the connection's descriptor; closed by the destructor
  std::string version;

  mutable std::mutex mtxInit;
  std::shared_ptr<base::Channel<base::Status>> errChInit;
  const std::shared_ptr<ErrorChannel> errCh;

  mutable std::mutex mtx;
  uint64_t requestID = 0;
  std::map<uint64_t, std::shared_ptr<base::Channel<Reply>>> pending;
  std::map<std::string, Listeners> handlers;

  std::mutex mtxBlock;
  std::map<std::string, blockWaiter> pendingBlock;

  std::atomic<bool> closed{false};
  // Set by Close when QEMU had already closed its end: the reader's end of stream is then QEMU's
  // own, not a read cut short by Close.
  std::atomic<bool> peerGone{false};
};

// Close of an absent object: does nothing and returns no error.
base::Status Close(const std::shared_ptr<QMP>& q);

// The listener New registers for every block-job event: hands the event to the DriveBackup
// that waits for the job it names ("device", else "id"), waiting until it is taken or the
// waiter is withdrawn. Always returns no error.
base::Status blockStatusHandler(QMP& q, const EventData& ev);

}  // namespace vmkiln::qmp
