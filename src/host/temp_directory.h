#pragma once
// The guest's private temporary directory, TMPDIR/vmkilnNUMBER (mode 0700); the seed image, and
// the directory it is staged in while it is built, live in it.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/temp_dir.h"
#include "host/resource.h"

namespace vmkiln::host {

// Owns the directory from Make on; the directory, with everything in it, goes with the owner.
class TempDirectory final : public Resource {
 public:
  static constexpr std::string_view kKind = "tmpdir";

  TempDirectory() = default;
  // Takes over a directory made elsewhere.
  explicit TempDirectory(base::TempDir made) : dir(std::move(made)) {}

  // Makes a new directory in `root`; `record` is called as soon as it exists.
  base::Status Make(const std::string& root, const Recorder& record = nullptr);

  // Removes the directory with everything in it; errors are ignored.
  base::Status Release(Duration timeout) override;

  // Its path; empty when nothing is owned.
  const std::string& Path() const { return dir.Path(); }

  std::string_view Kind() const override { return kKind; }
  bool Held() const override { return !dir.Path().empty(); }
  // The directory's path.
  nlohmann::json Entry() const override { return dir.Path(); }

  // Removes the directory an entry names, with everything in it (a link inside goes, what it
  // points to stays), when it is a directory ROOT/vmkilnNUMBER in the context's temporary root
  // owned by the launcher's user (root). A failure is reported; it is not retried.
  static Reclaimed Reclaim(const nlohmann::json& entry, const ResourceContext& context);
  // The directory, NUMBER standing for its random part (PlannedPath).
  static std::vector<Planned> Plan(const definition::Definition& def, const ResourceContext& context);
  static std::string PlannedPath(const ResourceContext& context);

 private:
  base::TempDir dir;
};

}  // namespace vmkiln::host
