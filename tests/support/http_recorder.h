#pragma once
// HttpRecorder: a real HTTP/1.1 server on loopback that records every request it gets and answers
// with scripted replies. Tests use it as a health-check endpoint and, since it records the request
// target exactly as sent, as a forward proxy too (targets then arrive in absolute form,
// "http://host/path", or as "host:port" for CONNECT).
//
// Each connection is served by a thread of its own and carries one exchange: the request is read
// (headers and a Content-Length body; an "Expect: 100-continue" is honoured), recorded, answered
// and the connection closed. Destruction stops the server, including connections held open by
// replies that never answer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace vmkiln::test {

struct RecordedRequest {
  std::string method;
  // The request target as sent: "/key/start", or "http://host/key" through a proxy.
  std::string target;
  // In the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header called `name` (any case); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Reply {
  enum class Mode {
    full,       // status line, headers and body
    headOnly,   // status line and headers announcing the body, then silence until the stop
    silent,     // the request is recorded, nothing is ever sent back
  };
  int status = 200;
  // The status line's reason phrase; nullopt: the usual one for common codes; "": none at all.
  std::optional<std::string> reason;
  // A Location header when not empty.
  std::string location;
  std::string body;
  Mode mode = Mode::full;

  // A plain answer with `status`, and `reason` as described above.
  static Reply Answer(int status, std::optional<std::string> reason = std::nullopt) {
    Reply r;
    r.status = status;
    r.reason = std::move(reason);
    return r;
  }
  static Reply Redirect(int status, std::string location) {
    Reply r = Answer(status);
    r.location = std::move(location);
    return r;
  }
  // The head of a `status` answer announcing `body`, which never follows.
  static Reply HeadOnly(int status, std::string body) {
    Reply r = Answer(status);
    r.body = std::move(body);
    r.mode = Mode::headOnly;
    return r;
  }
  static Reply Silent() {
    Reply r;
    r.mode = Mode::silent;
    return r;
  }
};

class HttpRecorder {
 public:
  // Listens on 127.0.0.1 on a port of the system's choosing; fails the test when it cannot.
  HttpRecorder();
  ~HttpRecorder();
  HttpRecorder(const HttpRecorder&) = delete;
  HttpRecorder& operator=(const HttpRecorder&) = delete;

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string Url(std::string_view path = "") const;

  // Requests whose target is exactly `target` get `reply`; all others get 200 OK.
  void Script(std::string target, Reply reply);

  // The requests recorded so far, in the order their reading completed.
  std::vector<RecordedRequest> Requests() const;
  // Their request lines without the version: "METHOD TARGET" each.
  std::vector<std::string> RequestLines() const;
  // Waits until at least `n` requests are recorded; false when the deadline passes first.
  bool WaitFor(size_t n, std::chrono::seconds deadline = std::chrono::seconds(30)) const;

 private:
  void acceptLoop();
  // Serves the one exchange of connection `fd`, which its thread owns.
  void serve(int fd);
  // Reads until the end of the head; false when the peer went away or the server stops.
  bool readMore(int conn, std::string& buf);
  Reply replyFor(const std::string& target) const;

  base::Fd listener;
  base::Fd wake;  // an eventfd: readable once the server stops
  uint16_t port = 0;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::map<std::string, Reply> scripts;
  std::vector<RecordedRequest> requests;
  std::vector<std::thread> connections;
  std::thread acceptor;
};

}  // namespace vmkiln::test
