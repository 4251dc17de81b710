/*
 * Sends one command line to the guest agent and reads lines until its reply turns up. Sync and
 * Execute each draw an id from nextId and build the bytes, then exchange waits for its turn,
 * writes them and collects the answer in buf, where replyOf picks out the matching line. buf and
 * the socket outlive a single exchange, so a late reply to an abandoned command can turn up in the
 * next one, which skips it by its id. Execute does not sync by itself; that is left to the caller.
 */
#include "qmp/guest_agent.h"

#include <sys/socket.h>

#include <cerrno>

#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/deadline.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/scope_guard.h"
#include "base/socket.h"
#include "base/temp_dir.h"

namespace vmkiln::qmp {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::loop::Task;
using json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// Before the answer to guest-sync-delimited the agent writes this byte; one sent to it first makes
// it drop whatever half-read command it holds.
constexpr char kDelimiter = '\xff';

// The reply `line` is if it is one of the command `id` (or a reply without an id, of an agent that
// does not repeat it); for a sync, the one whose "return" is the id.
std::optional<json> replyOf(std::string_view line, bool sync, uint64_t id) {
  const json j = base::ParseJson(line);
  if (!j.is_object()) return std::nullopt;
  if (sync) {
    const auto r = j.find("return");
    if (r != j.end() && r->is_number_unsigned() && r->get<uint64_t>() == id) return j;
    return std::nullopt;
  }
  // Lines with neither member are no replies, so past this point one of the two is there for
  // exchange to read.
  if (!j.contains("return") && !j.contains("error")) return std::nullopt;
  if (const auto i = j.find("id"); i != j.end() && !(i->is_number_unsigned() && i->get<uint64_t>() == id))
    return std::nullopt;
  return j;
}

// Members that are missing or not strings read "unknown": an error of {"class": "GenericError"}
// gives "qga: GenericError: unknown". The reply must hold "error", because operator[] on a const
// json does not add a missing key.
std::string errorText(const json& reply) {
  const json& e = reply["error"];
  const auto text = [&e](const char* key) {
    return e.is_object() && e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : std::string("unknown");
  };
  return fmt::format("qga: {}: {}", text("class"), text("desc"));
}

}  // namespace

struct GuestAgent::Link {
  explicit Link(const base::loop::Executor& ex) : sock(ex) {}
  asio::local::stream_protocol::socket sock;
};

GuestAgent::GuestAgent(const base::loop::Executor& ex)
    : link(std::make_unique<Link>(ex)), nextId(base::RandomNumber() >> 12), turn(ex) {}

// Defined here because unique_ptr can only delete Link where the type is complete.
GuestAgent::~GuestAgent() = default;

Result<std::shared_ptr<GuestAgent>> GuestAgent::Connect(const base::loop::Executor& ex, const std::string& socket) {
  const auto addr = TRY(base::UnixSocketAddress(socket));
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(Error::Sys("socket", socket, errno));
  if (::connect(fd.Get(), addr.Get(), addr.len) != 0) return Fail(Error::Sys("connect", socket, errno));
  std::shared_ptr<GuestAgent> agent(new GuestAgent(ex));
  std::error_code ec;
  // The socket owns the descriptor once assign succeeds, hence the Release below; on failure fd
  // still owns it and closes it.
  agent->link->sock.assign(asio::local::stream_protocol(), fd.Get(), ec);
  if (ec) return Fail(Error::Wrap("connect " + socket, Error(ec.message())));
  (void)fd.Release();
  return agent;
}

void GuestAgent::Close() {
  std::error_code ec;
  link->sock.close(ec);
}

// Checks busy again after each wake, since another waiter may have taken the turn first.
Task<> GuestAgent::waitTurn() {
  while (busy) co_await turn.Wait();
}

Task<Status> GuestAgent::Sync(Duration timeout) {
  const uint64_t id = nextId++;
  // The id goes into the arguments, not beside "execute" as in Execute: the agent hands it back as
  // the "return" value, which is where replyOf looks for it.
  const std::string bytes = std::string(1, kDelimiter) +
                            base::DumpJson(json{{"execute", "guest-sync-delimited"}, {"arguments", {{"id", id}}}}) + "\n";
  auto r = co_await exchange(bytes, "guest-sync-delimited", timeout, true, id);
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

Task<Result<json>> GuestAgent::Execute(std::string command, json arguments, Duration timeout) {
  const uint64_t id = nextId++;
  json msg{{"execute", command}, {"id", id}};
  if (arguments.is_object() && !arguments.empty()) msg["arguments"] = std::move(arguments);
  auto r = co_await exchange(base::DumpJson(msg) + "\n", command, timeout, false, id);
  co_return r;
}

Task<Result<json>> GuestAgent::exchange(std::string bytes, const std::string& command, Duration timeout, bool sync,
                                        uint64_t id) {
  // Keeps the object alive across the suspensions. Declared before the guard below, it is
  // destroyed after it, so the guard can still touch busy and turn.
  const auto self = shared_from_this();
  const auto deadline = base::DeadlineAfter(timeout);
  co_await waitTurn();
  busy = true;
  base::ArmedScopeGuard release([this] {
    busy = false;
    turn.Notify();
  });
  // The cast drops fractions: a timeout of 2500 ms is reported as 2 s.
  const Error noAnswer(fmt::format("qga: {}: no answer within {} s", command,
                                   std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  // Checked only once the turn has come, because the exchange before may have closed the socket.
  if (!link->sock.is_open()) co_return Fail("qga: the channel has ended");

  std::error_code ec;
  auto wrote = co_await (asio::async_write(link->sock, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec)) ||
                         base::loop::SleepUntil(deadline));
  if (wrote.index() == 1) co_return Fail(noAnswer);
  if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) {
    Close();
    co_return Fail("qga: the channel has ended");
  }
  if (ec) co_return Fail(Error::Sys("write", "guest agent channel", ec.value()));
  // A sync's answer follows the agent's delimiter: what came before it is of an earlier exchange.
  bool delimited = !sync;
  if (sync) buf.clear();
  char chunk[4096];
  for (;;) {
    for (;;) {
      if (!delimited) {
        const size_t at = buf.find(kDelimiter);
        if (at == std::string::npos) {
          buf.clear();
          break;
        }
        buf.erase(0, at + 1);
        delimited = true;
      }
      const size_t nl = buf.find('\n');
      if (nl == std::string::npos) {
        if (buf.size() > kMaxLine) buf.clear();  // a line longer than any reply: nothing of ours
        break;
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      // The byte 0xff never occurs in valid UTF-8, so removing it cannot damage a reply; left in,
      // it would make the line unparsable.
      std::erase(line, kDelimiter);
      if (auto reply = replyOf(line, sync, id)) {
        if (reply->contains("error")) co_return Fail(errorText(*reply));
        co_return (*reply)["return"];
      }
    }
    auto got = co_await (link->sock.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec)) ||
                         base::loop::SleepUntil(deadline));
    if (got.index() == 1) co_return Fail(noAnswer);
    if (ec == asio::error::eof) {
      Close();
      co_return Fail("qga: the channel has ended");
    }
    if (ec) co_return Fail(Error::Sys("read", "guest agent channel", ec.value()));
    // Reached only when the read won the race and succeeded, so the variant holds its byte count.
    // A reply may arrive in pieces; they add up here until a line feed completes it.
    buf.append(chunk, std::get<0>(got));
  }
}

}  // namespace vmkiln::qmp
