#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vmkiln::base {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), 0, {}})) {}

Error Error::with_errno(std::string text, int err) {
  return Error(std::make_shared<const Node>(Node{std::move(text), err, {}}));
}

Error Error::wrap(std::string_view own, const Error& cause) {
  std::string text(own);
  text += ": ";
  text += cause.text();
  return Error(std::make_shared<const Node>(Node{std::move(text), 0, {cause}}));
}

Error Error::join(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(text), 0, std::move(causes)}));
}

Error Error::sys(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += errno_text(err);
  return with_errno(std::move(text), err);
}

int Error::code() const {
  if (node_->err != 0) return node_->err;
  for (const auto& c : node_->causes)
    if (int e = c.code(); e != 0) return e;
  return 0;
}

bool Error::has_errno(int err) const {
  if (node_->err == err) return true;
  for (const auto& c : node_->causes)
    if (c.has_errno(err)) return true;
  return false;
}

bool Error::is(const Error& other) const {
  if (node_ == other.node_) return true;
  for (const auto& c : node_->causes)
    if (c.is(other)) return true;
  return false;
}

std::string errno_text(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof buf);
  // Lower-case the first word unless it is an acronym ("RPC ...", "IO ...").
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace vmkiln::base
