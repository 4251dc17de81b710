#pragma once
// The launcher's client of the QEMU guest agent in the guest: its channel is a virtio-serial port
// whose other end QEMU serves as a unix socket, and the launcher is the only one connected to it.
//
// The agent speaks QMP's JSON without a greeting or capabilities. The channel carries no
// connection state of its own: an agent that started again, or a reply to a command given up on,
// may still be in it. So every command carries an id that its reply repeats, and replies of other
// ids are dropped; Sync ("guest-sync-delimited") finds the channel's present, past anything left
// in it. A guest without a running agent never answers: every command is bounded.
//
// Everything runs on the loop's executor; commands go one at a time, in the order they were asked.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/loop.h"

namespace vmkiln::qmp {

class GuestAgent : public std::enable_shared_from_this<GuestAgent> {
 public:
  using Duration = std::chrono::nanoseconds;

  // Connects to the agent channel's socket (it exists as soon as QEMU runs).
  static base::Result<std::shared_ptr<GuestAgent>> Connect(const base::loop::Executor& ex, const std::string& socket);

  GuestAgent(const GuestAgent&) = delete;
  GuestAgent& operator=(const GuestAgent&) = delete;
  ~GuestAgent();

  // Makes sure that what the agent answers next is the answer to what is sent next: sends the
  // delimiter byte and "guest-sync-delimited" with a fresh id, and skips everything up to its
  // answer. "qga: guest-sync-delimited: no answer within N s" when the agent does not answer.
  base::loop::Task<base::Status> Sync(Duration timeout);

  // Sends `command` with `arguments` (an object, or null for none) and returns its "return" value.
  // Errors: "qga: COMMAND: no answer within N s", "qga: CLASS: DESC" for an error reply, the
  // socket's errors, "qga: the channel has ended" once QEMU has closed it.
  base::loop::Task<base::Result<nlohmann::json>> Execute(std::string command, nlohmann::json arguments,
                                                          Duration timeout);

  // Closes the connection; commands fail from then on.
  void Close();

  // A reply's id is at most this long; a line at most this many bytes.
  static constexpr size_t kMaxLine = 1 << 20;

 private:
  struct Link;
  explicit GuestAgent(const base::loop::Executor& ex);

  // Writes `bytes` and reads until a reply that `mine` takes, or the deadline.
  base::loop::Task<base::Result<nlohmann::json>> exchange(std::string bytes, const std::string& command,
                                                           Duration timeout, bool sync, uint64_t id);
  base::loop::Task<> waitTurn();

  std::unique_ptr<Link> link;
  std::string buf;
  uint64_t nextId;
  bool busy = false;
  base::loop::Wakeup turn;
};

}  // namespace vmkiln::qmp
