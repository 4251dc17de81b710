#include "cleanup/cleanup.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"

namespace vmkiln::cleanup {
namespace {

// Process-wide and never destroyed: closers may still refer to it while the process ends.
struct Registry {
  std::vector<Closer> closers;
  bool taken = false;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

[[noreturn]] void end(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

void Register(Closer c) {
  Registry& r = registry();
  if (!r.taken) r.closers.push_back(std::move(c));
}

void Cleanup() {
  Registry& r = registry();
  if (r.taken) return;
  r.taken = true;
  std::vector<Closer> closers;
  closers.swap(r.closers);
  for (auto& c : closers) (void)c();
  // Last, so that the closers' own warnings are folded too.
  base::log::FlushWarnings();
}

void Exit(int code) {
  Cleanup();
  end(code);
}

void Fatal(std::string_view text) {
  // Copied first: the closers may free what `text` points into.
  const std::string line(text);
  Cleanup();
  base::log::PrintStamped(line);
  end(1);
}

void Fatal(const base::Error& err) { Fatal(err.Text()); }

}  // namespace vmkiln::cleanup
