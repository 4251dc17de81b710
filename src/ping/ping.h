#pragma once
// The health-check pinger: reports the life of one job to a health-check ping endpoint over HTTP.
//
// For a base address PURL, Call sends HEAD PURL/start, runs the job, then sends PURL itself
// (success) or PURL/fail (failure). The last two carry the tail of the job's output as a POST
// body, or are a HEAD when the job wrote nothing. Pings are best effort: a failing ping is
// reported through sendErr and never changes the job's outcome.
//
// The base address may carry the endpoint's secret key in its path or query. No error text made
// here contains either: at most the scheme, host and port of an address are named.
//
// Requests go through one set of client settings shared by the whole process: 10 seconds overall
// per request (connecting, sending, redirects and the response head), at most 10 redirects, the
// proxy of the usual environment variables (read for each request; loopback is never proxied),
// no cookies. The response body is never read. Everything here may be used from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"

namespace vmkiln::ping {

// Where ping failures are reported; Offer only, so a busy receiver never holds up a job.
using ErrorChannel = base::Channel<base::Error>;

// The job's output sink. Each call appends bytes; it never fails. Calls may come from any thread
// while the job runs, but not after it has returned.
using Writer = std::function<void(std::string_view)>;

// A job: runs to its end on the caller's thread, writing its output to the writer it is given.
using Job = std::function<base::Status(const Writer&)>;

// The sentinel every ping failure wraps: err.Is(PingError) tells a ping failure from others.
extern const base::Error PingError;

// Sent as User-Agent with every ping.
inline constexpr std::string_view kUserAgent = "vmkiln (+https://vmkiln.example.org/)";

// A ping body holds at most this many bytes: the last ones of the job's output.
inline constexpr size_t kMaxBody = 10000;

// Runs `fn` between the start ping and the success or failure ping, reporting ping failures to
// `errCh` (nullptr: as a stamped warning line on standard error). Returns `fn`'s error unchanged,
// or "call: function not defined" without any ping when `fn` is empty.
base::Status Call(std::string_view purl, const std::shared_ptr<ErrorChannel>& errCh, const Job& fn);

// The start ping: HEAD PURL/start. A failure reads "ping: CAUSE" and has both PingError and
// the cause among its causes.
base::Status Start(std::string_view purl);

// The success ping to PURL with the last kMaxBody bytes of `body` (empty: a HEAD).
base::Status Ping(std::string_view purl, std::string_view body);

// The failure ping to PURL/fail with the last kMaxBody bytes of `body` (empty: a HEAD).
base::Status Failure(std::string_view purl, std::string_view body);

}  // namespace vmkiln::ping
