/*
 * Makes private directories under random names and deletes them again. Make draws a number for
 * each name and lets mkdir decide whether the name is free; a non-empty path then marks ownership,
 * so moves must empty their source.
 */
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

Result<uint64_t> DrawRandom() {
  uint64_t n = 0;
  auto* p = reinterpret_cast<unsigned char*>(&n);
  size_t got = 0;
  // getrandom may fill just part of the buffer or be interrupted by a signal, so the loop asks for
  // the rest.
  while (got < sizeof n) {
    const ssize_t r = ::getrandom(p + got, sizeof n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(SysError("getrandom", ""));
    got += static_cast<size_t>(r);
  }
  return n;
}

uint64_t RandomNumber() { return DrawRandom().value_or(0); }

Result<TempDir> TempDir::Make(std::string_view prefix) { return Make(prefix, TempRoot()); }

Result<TempDir> TempDir::Make(std::string_view prefix, const std::string& root) {
  std::string base(prefix);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string dir = paths::Join({root, base + std::to_string(RandomNumber() % 4294967296u)});
    if (::mkdir(dir.c_str(), 0700) == 0) return TempDir(std::move(dir));
    // Another draw helps only against a taken name. Should each draw be 0, the name never changes
    // and the attempt limit ends the loop.
    if (errno != EEXIST) return Fail(SysError("mkdir", dir));
  }
  return Fail(Error::Sys("mkdir", paths::Join({root, base + "*"}), EEXIST));
}

TempDir::TempDir(TempDir&& o) noexcept : path(std::exchange(o.path, {})) {}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    // Removed first, or its path would be overwritten and the directory left on disk.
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
