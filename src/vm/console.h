#pragma once
// The guest's console (its first serial port, with `console: true`): QEMU serves it as a unix
// socket that the launcher alone connects to and always reads, so that the guest never waits for
// anyone. What the guest writes is kept three ways: its last kHistory bytes in memory, for a client
// that attaches; all of it in the console's log, which is rotated at its bound (one previous log
// kept), so that it never grows beyond twice that; and a copy for each attached client, dropped for
// one that falls kBacklog behind. One client at a time may type into the guest: the input's holder.
//
// Everything runs on the loop's one thread; the reading and writing of QEMU's socket and of the
// clients' connections are the life's (vm.cpp, control_socket.cpp).

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/loop.h"

namespace vmkiln::vm {

class Console {
 public:
  // What one attached client has not taken yet.
  struct Reader {
    explicit Reader(const base::loop::Executor& ex, pid_t who) : wake(ex), pid(who) {}
    std::string pending;
    bool dropped = false;  // it fell behind by kBacklog: its connection ends
    base::loop::Wakeup wake;
    const pid_t pid;       // the client's process, for who holds the input
  };

  // The log at `logPath` (the one before at `previousPath`), rotated at `bound` bytes. Nothing is
  // made before Open.
  Console(const base::loop::Executor& ex, std::string logPath, std::string previousPath, int64_t bound);

  // Makes the log's directory (root's, 0750; under /var/log/vmkiln that one too) and opens the log,
  // appending to what an earlier run left there.
  base::Status Open();

  // The guest wrote `bytes`.
  void Output(std::string_view bytes);
  // QEMU has ended: no more output; every reader is woken for the last time.
  void End();
  bool Ended() const { return ended; }

  // A new reader, its pending output the history first.
  std::shared_ptr<Reader> Attach(pid_t pid);
  void Detach(const std::shared_ptr<Reader>& r);

  // The reader that holds the input; null: nobody. Taking it over tells the one that held it, in
  // its output.
  const Reader* Holder() const { return holder.get(); }
  void TakeInput(const std::shared_ptr<Reader>& r);
  // What `r` typed, for the guest when `r` holds the input (otherwise dropped). Taken out with
  // TakeTyped; `typed` wakes the writer.
  void Type(const std::shared_ptr<Reader>& r, std::string_view bytes);
  std::string TakeTyped();
  base::loop::Wakeup typed;

  const std::string& LogPath() const { return logPath; }

  static constexpr size_t kHistory = 64 * 1024;
  static constexpr size_t kBacklog = 1 << 20;

 private:
  void log(std::string_view bytes);
  void rotate();

  const base::loop::Executor executor;
  const std::string logPath, previousPath;
  const int64_t bound;
  base::Fd logFd;
  int64_t logged = 0;
  bool logFailed = false;
  std::string history;
  std::list<std::shared_ptr<Reader>> readers;
  std::shared_ptr<Reader> holder;
  std::string input;
  bool ended = false;
};

}  // namespace vmkiln::vm
