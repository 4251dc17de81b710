#pragma once
// The steps behind the public ping operations, visible to the tests.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ping/ping.h"

namespace vmkiln::ping::internal {

// The one request behind every ping: the address is `purl` whose path has one trailing "/"
// removed, then "/" and `endpoint` when `endpoint` is not empty; its query and fragment follow. HEAD without a body, or POST with the last
// kMaxBody bytes of `body` when it is not empty. A status outside 200 to 299 gives
// "http: CODE REASON"; a transport failure gives the client's own text (a timeout also carries
// ETIMEDOUT).
base::Status ping(std::string_view purl, std::string_view endpoint, std::string_view body);

// Reports a ping failure: nothing for none; to `warn`, or without one as a stamped
// "warning: TEXT" line on standard error.
void report(const Warn& warn, const base::Status& err);

// The standard reason phrase of an HTTP status code; empty for codes without one.
std::string_view reasonPhrase(int code);

// `text` with every URL in it cut down to scheme://host[:port] and every one of `secrets`
// (paths and queries of the addresses involved) taken out.
std::string redact(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace vmkiln::ping::internal
