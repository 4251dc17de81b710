#include "host/temp_directory.h"

#include <unistd.h>

#include "definition/names.h"

namespace vmkiln::host {

base::Status TempDirectory::Make(const Recorder& record) {
  auto made = base::TempDir::Make(definition::kTempDirPrefix);
  if (!made) return base::Fail(made.error());
  dir = std::move(*made);
  if (record) return record();
  return {};
}

base::Status TempDirectory::Release(Duration) {
  dir.Remove();
  return {};
}

void TempDirectory::Forget() { dir.Disown(); }

Reclaimed TempDirectory::Reclaim(const nlohmann::json& entry) {
  if (!entry.is_string()) return {};
  const std::string& path = entry.get_ref<const std::string&>();
  if (::access(path.c_str(), F_OK) != 0) return {};
  base::RemoveAll(path);
  return {"temporary directory " + path, {}};
}

}  // namespace vmkiln::host
