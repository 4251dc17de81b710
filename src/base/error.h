#pragma once
// Errors are values. An Error is an immutable, cheaply copied node: a text, an optional errno and
// the errors it wraps.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vmkiln::base {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);

  // An error carrying errno `err`; its text is `text` (callers usually build it with ErrnoText).
  static Error WithErrno(std::string text, int err);

  // "own: cause" and cause kept.
  static Error Wrap(std::string_view own, const Error& cause);

  // An error with a text of its own and any number of causes ("%w: %w" and the like).
  static Error Join(std::string text, std::vector<Error> causes);

  // The platform form "op path: description", keeping errno. An empty path gives "op: description".
  static Error Sys(std::string_view op, std::string_view path, int err);

  const std::string& Text() const { return node->text; }

  // The errno of this error or, failing that, the first one found in its causes; 0 when none.
  int Code() const;

  // Whether errno `err` is anywhere in the chain.
  bool HasErrno(int err) const;

  const std::vector<Error>& Causes() const { return node->causes; }

 private:
  struct Node {
    std::string text;
    int err = 0;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> n) : node(std::move(n)) {}
  std::shared_ptr<const Node> node;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// strerror in the lower-case form administrators know from tools ("no such file or directory").
std::string ErrnoText(int err);

// Error::Sys with the current errno.
inline Error SysError(std::string_view op, std::string_view path) { return Error::Sys(op, path, errno); }

}  // namespace vmkiln::base

// Passing an error on. TRY(expr) evaluates expr, a Result or a Status, once. When it holds an error,
// the enclosing function returns that error unchanged (as std::unexpected, so the function may
// return any Result or a Status); otherwise the whole is expr's value, moved out (nothing for a
// Status). A named Result given to it is copied: hand it over with std::move.
//   auto text = TRY(base::ReadFile(path));
//   TRY(base::WriteFile(path, text));
// It is a GCC statement expression, which g++ and clang both take. A coroutine cannot return from
// one; there two statements co_return the error instead: VMKILN_CO_TRY(var, expr) declares `var`
// holding expr's value, VMKILN_CO_CHECK(expr) only looks for the error. Their expr must have no
// co_await in it (g++ 12 mishandles some forms): await into a variable first and hand that over,
//   auto r = co_await f();
//   VMKILN_CO_TRY(x, std::move(r));
#define VMKILN_TRY(...) VMKILN_TRY_NAMED_(VMKILN_TRY_CAT_(vmkiln_try_, __COUNTER__), __VA_ARGS__)
// The result's name is the counter's, so that a TRY inside another's expression shadows nothing.
#define VMKILN_TRY_NAMED_(r, ...)                       \
  ({                                                    \
    auto r = (__VA_ARGS__);                             \
    if (!r) [[unlikely]]                                \
      return ::std::unexpected(::std::move(r).error()); \
    *::std::move(r);                                    \
  })
#define VMKILN_CO_TRY(var, ...)                                                               \
  auto VMKILN_TRY_CAT_(vmkiln_co_try_, var) = (__VA_ARGS__);                                  \
  if (!VMKILN_TRY_CAT_(vmkiln_co_try_, var))                                                  \
    co_return ::std::unexpected(::std::move(VMKILN_TRY_CAT_(vmkiln_co_try_, var)).error());   \
  auto var = *::std::move(VMKILN_TRY_CAT_(vmkiln_co_try_, var))
// The else keeps an `else` that follows the statement with the caller's own `if`.
#define VMKILN_CO_CHECK(...)                                                \
  if (auto vmkiln_co_check_ = (__VA_ARGS__); !vmkiln_co_check_)             \
    co_return ::std::unexpected(::std::move(vmkiln_co_check_).error());     \
  else                                                                      \
    static_cast<void>(0)
#define VMKILN_TRY_CAT_(a, b) VMKILN_TRY_CAT2_(a, b)
#define VMKILN_TRY_CAT2_(a, b) a##b

// The short name, for the code of this project alone.
#define TRY(...) VMKILN_TRY(__VA_ARGS__)
