#pragma once
// TempDir: a move-only owner of a new private directory in the system's temporary directory. The
// destructor removes the directory with everything in it and never throws.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vmkiln::base {

// The system's temporary directory: TMPDIR when it is set and not empty, else /tmp.
std::string TempRoot();

// Eight random bytes from the kernel's cryptographic source (getrandom(2)); "getrandom: ..." when
// it gives none.
Result<uint64_t> DrawRandom();

// A random number from the kernel, for the random part of temporary names: it only keeps them
// apart, so a kernel that gives none makes it 0.
uint64_t RandomNumber();

class TempDir {
 public:
  TempDir() = default;  // owns nothing
  // A new directory `prefix` + random decimal digits in TempRoot(), permission bits 0700; a name
  // that exists already is drawn again.
  static Result<TempDir> Make(std::string_view prefix);
  // The same in the directory `root`.
  static Result<TempDir> Make(std::string_view prefix, const std::string& root);

  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { Remove(); }

  // The directory's path; empty when nothing is owned.
  const std::string& Path() const { return path; }

  // Removes the directory with everything inside (errors ignored) and owns nothing afterwards.
  void Remove() noexcept;

 private:
  explicit TempDir(std::string p) : path(std::move(p)) {}
  std::string path;
};

// Removes `path` with everything inside; errors are ignored.
void RemoveAll(const std::string& path) noexcept;

}  // namespace vmkiln::base
