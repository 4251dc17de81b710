/*
 * Answers HTTP requests on loopback from a table of replies and keeps what it was asked.
 * acceptLoop hands each connection to a new thread, where serve reads one request, picks its
 * reply, records the request and only then answers. One mutex guards the replies and the recorded
 * requests, which the test and the connection threads share. The eventfd is written at destruction
 * and never read, so it stays readable and ends the wait of each thread that polls it.
 */
#include "support/http_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace vmkiln::test {
namespace {

std::string_view usualReason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
    // into an error here instead of a SIGPIPE that could end the test program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Parses the head (everything before the blank line) into `r`; false when it is not HTTP.
bool parseHead(std::string_view head, RecordedRequest& r) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t a = line.find(' ');
  size_t b = line.rfind(' ');
  // The target lies between the first and the last space: in "GET /a HTTP/1.1" they are at 3 and
  // 6, so it is the 2 characters from 4. A line with fewer than two spaces is refused.
  if (a == std::string_view::npos || a == b) return false;
  r.method = line.substr(0, a);
  r.target = line.substr(a + 1, b - a - 1);
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  // Equal sizes bound the comparison, which matters because a string_view need not end in a null
  // byte.
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::nullopt;
}

HttpRecorder::HttpRecorder() {
  wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!wake || !listener) {
    ADD_FAILURE() << "http recorder: " << std::strerror(errno);
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still 0 here, so the system picks a free one; getsockname then writes it back into
  // the address.
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener.Get(), 64) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "http recorder: " << std::strerror(errno);
    listener.Reset();
    return;
  }
  port = ntohs(a.sin_port);
  acceptor = std::thread([this] { acceptLoop(); });
}

HttpRecorder::~HttpRecorder() {
  if (wake) {
    uint64_t one = 1;
    (void)!::write(wake.Get(), &one, sizeof one);
  }
  // The acceptor goes first: it alone adds to connections, so the loop after it walks a vector
  // that no longer changes.
  if (acceptor.joinable()) acceptor.join();
  for (auto& t : connections) t.join();
}

std::string HttpRecorder::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

void HttpRecorder::Script(std::string target, Reply reply) {
  std::lock_guard lk(m);
  scripts[std::move(target)] = std::move(reply);
}

std::vector<RecordedRequest> HttpRecorder::Requests() const {
  std::lock_guard lk(m);
  return requests;
}

std::vector<std::string> HttpRecorder::RequestLines() const {
  std::lock_guard lk(m);
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.target);
  return out;
}

bool HttpRecorder::WaitFor(size_t n, std::chrono::seconds deadline) const {
  std::unique_lock lk(m);
  return cv.wait_for(lk, deadline, [&] { return requests.size() >= n; });
}

Reply HttpRecorder::replyFor(const std::string& target) const {
  std::lock_guard lk(m);
  auto it = scripts.find(target);
  return it == scripts.end() ? Reply{} : it->second;
}

void HttpRecorder::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop wins over a client that is still queued.
    if (p[1].revents != 0) return;
    base::Fd conn(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    // The thread's closure owns the descriptor, so the connection closes once serve has returned.
    connections.emplace_back([this, c = std::move(conn)] { serve(c.Get()); });
  }
}

bool HttpRecorder::readMore(int conn, std::string& buf) {
  for (;;) {
    pollfd p[2] = {{conn, POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

void HttpRecorder::serve(int fd) {
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!readMore(fd, buf)) return;
  RecordedRequest r;
  if (!parseHead(std::string_view(buf).substr(0, end), r)) return;
  // What remains is the start of the body, which may have arrived in the same read as the head.
  buf.erase(0, end + 4);
  size_t length = 0;
  if (auto v = r.Header("Content-Length")) length = std::stoul(*v);
  // Such a client may hold its body back until it gets this, so it must go out before the body is
  // awaited.
  if (auto v = r.Header("Expect"); v && ::strcasecmp(v->c_str(), "100-continue") == 0)
    if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  while (buf.size() < length)
    if (!readMore(fd, buf)) return;
  r.body = buf.substr(0, length);

  // Both values are taken before r is moved away. A Script call made once the request shows up in
  // the record no longer changes this answer.
  const Reply reply = replyFor(r.target);
  const bool head = r.method == "HEAD";
  {
    // Recording before answering means a client that has its reply can count on the request being
    // in Requests().
    std::lock_guard lk(m);
    requests.push_back(std::move(r));
  }
  cv.notify_all();

  if (reply.mode != Reply::Mode::silent) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      std::string(reply.reason ? std::string_view(*reply.reason) : usualReason(reply.status)) +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
    out += "Connection: close\r\n\r\n";
    // A HEAD answer and headOnly still announce the body's length above, but no body follows.
    if (!head && reply.mode == Reply::Mode::full) out += reply.body;
    if (!sendAll(fd, out)) return;
    if (reply.mode == Reply::Mode::full) return;
  }
  // Hold the connection until the client gives up or the recorder stops.
  std::string ignored;
  while (readMore(fd, ignored)) ignored.clear();
}

}  // namespace vmkiln::test
