#pragma once
// Why a guest's life ended, and what follows from it for the launcher's end: its exit status, and
// whether the end is reported with the fatal line.
//
// A new reason is one Kind and one row of kStopReasons (a static_assert checks the order).

#include <signal.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vmkiln::vm {

struct StopReason {
  enum class Kind {
    signal,     // a stop signal (SIGINT, SIGTERM)
    request,    // a stop request on the control socket
    qemuEnded,  // QEMU ended by itself (the guest powered off, or QEMU failed)
    qemuEvent,  // a QEMU event whose reaction stops the guest
    failure,    // the life could not go on (QEMU could not start, its monitor never answered)
    count       // not a reason: the number of reasons
  };

  Kind kind = Kind::qemuEnded;
  int signal = 0;          // signal: its number
  std::string event{};     // qemuEvent: the event's name
  int eventStatus = 0;     // qemuEvent: the exit status its reaction gives
  base::Status outcome{};  // qemuEnded: QEMU's own end; failure: what failed

  static StopReason Signal(int sig) { return {.kind = Kind::signal, .signal = sig}; }
  static StopReason Request() { return {.kind = Kind::request}; }
  static StopReason QemuEnded(base::Status end) { return {.kind = Kind::qemuEnded, .outcome = std::move(end)}; }
  static StopReason Event(std::string name, int status) {
    return {.kind = Kind::qemuEvent, .event = std::move(name), .eventStatus = status};
  }
  static StopReason Failure(base::Error err) { return {.kind = Kind::failure, .outcome = base::Fail(std::move(err))}; }

  // The launcher's exit status after this end.
  int ExitStatus() const;
  // The error the fatal line reports; none when the end has no such line.
  std::optional<base::Error> FatalError() const;
};

// How each reason ends the launcher.
struct StopReasonRow {
  StopReason::Kind kind;
  // The exit status that follows from a reason of this kind.
  int (*exitStatus)(const StopReason&);
  // Whether the end is reported with the fatal line when the reason carries a failure.
  bool reportsFailure;
};

inline constexpr StopReasonRow kStopReasons[] = {
    {StopReason::Kind::signal, [](const StopReason& r) { return 128 + r.signal; }, false},
    // A stop request stops the guest as SIGTERM does, and the launcher ends as after SIGTERM.
    {StopReason::Kind::request, [](const StopReason&) { return 128 + SIGTERM; }, false},
    {StopReason::Kind::qemuEnded, [](const StopReason& r) { return r.outcome ? 0 : 1; }, true},
    // The reaction itself has said why, in a warning line.
    {StopReason::Kind::qemuEvent, [](const StopReason& r) { return r.eventStatus; }, false},
    {StopReason::Kind::failure, [](const StopReason&) { return 1; }, true},
};

namespace internal {
constexpr bool reasonRowsInOrder() {
  for (size_t i = 0; i < std::size(kStopReasons); ++i)
    if (static_cast<size_t>(kStopReasons[i].kind) != i) return false;
  return std::size(kStopReasons) == static_cast<size_t>(StopReason::Kind::count);
}
}  // namespace internal
static_assert(internal::reasonRowsInOrder(), "every StopReason::Kind has its row in kStopReasons, in order");

inline int StopReason::ExitStatus() const { return kStopReasons[static_cast<size_t>(kind)].exitStatus(*this); }

inline std::optional<base::Error> StopReason::FatalError() const {
  if (outcome || !kStopReasons[static_cast<size_t>(kind)].reportsFailure) return std::nullopt;
  return outcome.error();
}

}  // namespace vmkiln::vm
