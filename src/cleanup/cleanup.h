#pragma once
// The clean-up registry: the one place where the process ends in an orderly way. It keeps the
// closers that must run before the process ends and runs them exactly once, whichever way the
// launcher's one flow leaves: Exit, Fatal, or the end of main's scope. A stop signal reaches it as
// an ordinary Exit with status 128 plus the signal's number, once the guest's life has served it.

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace vmkiln::cleanup {

// One object to close before the process ends; its result is ignored.
using Closer = std::function<base::Status()>;

// Appends `c` to the closers. A closer registered after the clean-up has taken the closers is
// never closed.
void Register(Closer c);

// Runs the clean-up once per process: the closers in registration order. Later calls, a closer's
// own included, return at once.
void Cleanup();

// Cleanup, then ends the process with status `code`.
[[noreturn]] void Exit(int code);

namespace internal {

struct Piece {
  std::string text;
  bool isText;  // a string value, as opposed to an error, a number or anything else
};

template <class T>
Piece piece(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::string(std::string_view(v)), true};
  } else if constexpr (std::same_as<D, base::Error>) {
    return {v.Text(), false};
  } else if constexpr (std::same_as<D, bool>) {
    return {v ? "true" : "false", false};
  } else {
    return {fmt::to_string(v), false};
  }
}

// The values' texts joined with a blank between two neighbours only when neither is a text.
std::string joinPieces(const std::vector<Piece>& pieces);

[[noreturn]] void fatal(const std::string& text);

}  // namespace internal

// The values as Fatal joins them.
template <class... Ts>
std::string FatalText(const Ts&... v) {
  return internal::joinPieces({internal::piece(v)...});
}

// Cleanup, then the fatal log line ("YYYY/MM/DD HH:MM:SS text") on standard error, then status 1.
template <class... Ts>
[[noreturn]] void Fatal(const Ts&... v) {
  internal::fatal(FatalText(v...));
}

}  // namespace vmkiln::cleanup
