#include "cleanup/cleanup.h"

#include <unistd.h>

#include <cstdio>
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
}

void Exit(int code) {
  Cleanup();
  end(code);
}

namespace internal {

std::string joinPieces(const std::vector<Piece>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && !pieces[i - 1].isText && !pieces[i].isText) out += ' ';
    out += pieces[i].text;
  }
  return out;
}

void fatal(const std::string& text) {
  Cleanup();
  base::log::PrintStamped(text);
  end(1);
}

}  // namespace internal

}  // namespace vmkiln::cleanup
