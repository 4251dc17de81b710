#pragma once
// Errors are values. An Error is an immutable, cheaply copied node: a text, an optional errno and
// the errors it wraps. Copies share identity, so a package-level sentinel can be recognised in a
// chain with is().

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

  // An error carrying errno `err`; its text is `text` (callers usually build it with errno_text).
  static Error with_errno(std::string text, int err);

  // "own: cause" and cause kept.
  static Error wrap(std::string_view own, const Error& cause);

  // An error with a text of its own and any number of causes ("%w: %w" and the like).
  static Error join(std::string text, std::vector<Error> causes);

  // The platform form "op path: description", keeping errno. An empty path gives "op: description".
  static Error sys(std::string_view op, std::string_view path, int err);

  const std::string& text() const { return node_->text; }
  const char* c_str() const { return node_->text.c_str(); }

  // The errno of this error or, failing that, the first one found in its causes; 0 when none.
  int code() const;

  // Whether errno `err` is anywhere in the chain.
  bool has_errno(int err) const;

  // Whether `other` (by identity, not by text) is this error or one of its causes.
  bool is(const Error& other) const;

  const std::vector<Error>& causes() const { return node_->causes; }

 private:
  struct Node {
    std::string text;
    int err = 0;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// strerror in the lower-case form administrators know from tools ("no such file or directory").
std::string errno_text(int err);

// Error::sys with the current errno.
inline Error sys_error(std::string_view op, std::string_view path) { return Error::sys(op, path, errno); }

}  // namespace vmkiln::base
