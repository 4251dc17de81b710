// The -drive option of one entry of a definition's `drives`.

#include "base/paths.h"
#include "definition/names.h"
#include "definition/validate.h"
#include "vm/option_string.h"
#include "vm/qemu_args.h"

namespace vmkiln::vm {
namespace {

using namespace internal;

// The image path: absolute as written; relative to the definition's directory, made absolute with
// the working directory when the definition path itself is relative.
base::Result<std::string> imagePath(const std::string& image, const std::string& file,
                                    const base::Result<std::string>& cwd) {
  if (base::paths::IsAbs(image)) return image;
  std::string p = base::paths::Join({base::paths::Dir(file), image});
  if (base::paths::IsAbs(p)) return p;
  if (!cwd) return base::Fail(cwd.error());
  return base::paths::Join({*cwd, p});
}

}  // namespace

base::Result<std::vector<std::string>> DriveArgs(const definition::Drive& drive, size_t id, const std::string& file,
                                                 const base::Result<std::string>& cwd) {
  const std::string path = TRY(imagePath(drive.file, file, cwd));

  std::vector<std::string> params;
  params = appendParam(std::move(params), "node-name", definition::DriveNodeName(id), "");
  params = appendParam(std::move(params), "file", doubleCommas(path), "");
  params = appendParam(std::move(params), "if", drive.interface, definition::kDefaultDriveInterface);
  params = appendParam(std::move(params), "media", drive.media, definition::kDefaultDriveMedia);
  params = appendParam(std::move(params), "cache", drive.cache, definition::kDefaultDriveCache);
  params = appendParam(std::move(params), "format", drive.format, "");
  if (drive.snapshot) params = appendParam(std::move(params), "snapshot", "on", "");
  return std::vector<std::string>{"-drive", joinStrings(params, ",")};
}

}  // namespace vmkiln::vm
