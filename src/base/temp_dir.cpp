#include "base/temp_dir.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/paths.h"

namespace vmkiln::base {

std::string TempRoot() {
  const char* env = std::getenv("TMPDIR");
  return env && *env ? env : "/tmp";
}

uint64_t RandomNumber() {
  uint64_t n = 0;
  // Eight bytes never come short; only a signal can interrupt the call.
  while (::getrandom(&n, sizeof n, 0) < 0 && errno == EINTR) {
  }
  return n;
}

Result<TempDir> TempDir::Make(std::string_view prefix) { return Make(prefix, TempRoot()); }

Result<TempDir> TempDir::Make(std::string_view prefix, const std::string& root) {
  std::string base(prefix);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string dir = paths::Join({root, base + std::to_string(RandomNumber() % 4294967296u)});
    if (::mkdir(dir.c_str(), 0700) == 0) return TempDir(std::move(dir));
    if (errno != EEXIST) return Fail(SysError("mkdir", dir));
  }
  return Fail(Error::Sys("mkdir", paths::Join({root, base + "*"}), EEXIST));
}

TempDir::TempDir(TempDir&& o) noexcept : path(std::exchange(o.path, {})) {}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    Remove();
    path = std::exchange(o.path, {});
  }
  return *this;
}

void TempDir::Remove() noexcept {
  if (path.empty()) return;
  RemoveAll(path);
  path.clear();
}

void RemoveAll(const std::string& path) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace vmkiln::base
