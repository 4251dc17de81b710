/*
 * Builds errors as immutable trees: a node holds its finished text, an errno or 0, and its causes.
 * Text is composed at construction, while errno lookups walk the causes on demand.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vmkiln::base {

Error::Error(std::string text) : node(std::make_shared<const Node>(Node{std::move(text), 0, {}})) {}

Error Error::WithErrno(std::string text, int err) {
  return Error(std::make_shared<const Node>(Node{std::move(text), err, {}}));
}

// The new node's own errno stays 0, so Code() falls through to the cause's.
Error Error::Wrap(std::string_view own, const Error& cause) {
  std::string text(own);
  text += ": ";
  text += cause.Text();
  return Error(std::make_shared<const Node>(Node{std::move(text), 0, {cause}}));
}

// The causes' texts are not added; `text` must already say everything.
Error Error::Join(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(text), 0, std::move(causes)}));
}

Error Error::Sys(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(err);
  return WithErrno(std::move(text), err);
}

// Depth-first, the node's own errno before its causes: joined causes with 0, ENOENT and EIO give
// ENOENT.
int Error::Code() const {
  if (node->err != 0) return node->err;
  for (const auto& c : node->causes)
    if (int e = c.Code(); e != 0) return e;
  return 0;
}

bool Error::HasErrno(int err) const {
  if (node->err == err) return true;
  for (const auto& c : node->causes)
    if (c.HasErrno(err)) return true;
  return false;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string and leave buf untouched, so only its result is used.
  std::string s = strerror_r(err, buf, sizeof buf);
  // Lower-case the first word unless it is an acronym ("RPC ...", "IO ...").
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace vmkiln::base
