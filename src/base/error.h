#pragma once
// Errors are values. An Error is an immutable, cheaply copied node: a text, an optional errno and
// the errors it wraps.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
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
