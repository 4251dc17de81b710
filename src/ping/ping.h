#pragma once
// The health-check pinger: reports the life of one job to a health-check ping endpoint over HTTP.
//
// Each ping reports one outcome of the job (kOutcomes): for a base address PURL, Call sends the
// start ping, HEAD PURL/start, runs the job, then sends PURL itself (success) or PURL/fail
// (failure). The endpoint goes at the end of the address's path, before its query and fragment:
// http://host/key?rid=1 starts with http://host/key/start?rid=1. The last two carry the tail of the
// job's output as a POST body, or are a HEAD when the job wrote nothing. Pings are best effort: a
// failing ping is reported at once and never changes the job's outcome.
//
// The base address may carry the endpoint's secret key in its path or query. No error text made
// here contains either: at most the scheme, host and port of an address are named.
//
// Requests go through one set of client settings shared by the whole process: kTimeout overall
// per request (connecting, sending, redirects and the response head), at most 10 redirects, the
// proxy of the usual environment variables (read for each request; loopback is never proxied),
// no cookies. The response body is never read. Send may be used from any thread; Call runs on the
// event loop and sends each ping on a worker of its own, so that the loop never waits for one.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/loop.h"

namespace vmkiln::ping {

// Where ping failures are reported, each as it happens.
using Warn = std::function<void(const base::Error&)>;

// The job's output sink. Each call appends bytes; it never fails. Calls come from the loop while
// the job runs, never after it has returned.
using Writer = std::function<void(std::string_view)>;

// A job: a coroutine of the loop, writing its output to the writer it is given.
using Job = std::function<base::loop::Task<base::Status>(const Writer&)>;

// Sent as User-Agent with every ping.
inline constexpr std::string_view kUserAgent = "vmkiln (+https://vmkiln.example.org/)";

// One ping takes at most this long, whatever the endpoint does.
inline constexpr std::chrono::seconds kTimeout{10};

// A ping body holds at most this many bytes: the last ones of the job's output.
inline constexpr size_t kMaxBody = 10000;

// What a ping reports; each outcome has its row in kOutcomes.
enum class Outcome {
  start,    // the job has started
  success,  // the job has ended well
  failure,  // the job has failed
};

// How the ping of an outcome goes out.
struct OutcomeRow {
  Outcome outcome;
  // Appended to the base address's path after a "/"; empty: the base address itself.
  std::string_view endpoint;
  // Whether the ping carries the job's output: the last kMaxBody bytes as a POST body (a HEAD when
  // there are none). A ping that carries none is always a HEAD.
  bool carriesBody;
};

// Every outcome, one row each.
inline constexpr OutcomeRow kOutcomes[] = {
    {Outcome::start, "start", false},
    {Outcome::success, "", true},
    {Outcome::failure, "fail", true},
};

// Runs `fn` between the start ping and the success or failure ping, reporting ping failures to
// `warn` (null: as a stamped warning line on standard error). Returns `fn`'s error unchanged, or
// "call: function not defined" without any ping when `fn` is empty.
base::loop::Task<base::Status> Call(std::string purl, Warn warn, Job fn);

// The ping of `outcome` for the base address `purl`, with `body` when the outcome carries one. A
// failure reads "ping: CAUSE" and wraps the cause.
base::Status Send(std::string_view purl, Outcome outcome, std::string_view body = {});

}  // namespace vmkiln::ping
