/*
 * Turns one drive record into the two arguments of QEMU's -drive option. The optional text fields
 * are checked first, against fixed tables or a character rule, so a bad value is reported before
 * any path is worked out. The image path is then resolved, and the option string is built up in
 * one parameter list. The first failure ends the work and is returned as the error.
 */
#include "vm/drive.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/paths.h"
#include "base/quote.h"
#include "vm/utils.h"

namespace vmkiln::vm {
namespace {

constexpr std::array<std::string_view, 8> validDriveInterface = {
    "ide", "scsi", "sd", "mtd", "floppy", "pflash", "virtio", "none"};
constexpr std::array<std::string_view, 2> validDriveMedia = {"disk", "cdrom"};
constexpr std::array<std::string_view, 5> validDriveCache = {"none", "writeback", "writethrough",
                                                             "directsync", "unsafe"};

// A format is one or more lower-case ASCII letters or digits, and nothing else (not even a line
// feed after them).
bool validDriveFormat(std::string_view v) {
  // The emptiness test is needed because all_of is true for an empty range. "qcow2" passes;
  // "raw,snapshot=on" fails at the comma, which would otherwise start another option.
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

template <size_t N>
bool member(const std::array<std::string_view, N>& table, const std::string& v) {
  // The match is exact and case-sensitive: "IDE" is refused although "ide" is listed.
  return std::find(table.begin(), table.end(), v) != table.end();
}

// The image path: absolute as written; relative to the definition's directory, made absolute with
// the working directory when the definition path itself is relative.
base::Result<std::string> imagePath(const std::string& file, const std::string& cfg,
                                    const base::Result<std::string>& cwd) {
  if (base::paths::IsAbs(file)) return file;
  std::string p = base::paths::Join({base::paths::Dir(cfg), file});
  if (base::paths::IsAbs(p)) return p;
  // A failed working directory lookup matters only from here on. With cfg "vms/a.yml", file
  // "disk.img" and cwd "/srv", the result is "/srv/vms/disk.img".
  if (!cwd) return base::Fail(cwd.error());
  return base::paths::Join({*cwd, p});
}

}  // namespace

base::Result<std::vector<std::string>> qemuArgs(const Drive& drive, int64_t id, const std::string& cfg,
                                                const base::Result<std::string>& cwd) {
  if (drive.File.empty()) return base::Fail("qemu: drive.file: parameter is required");
  // Empty means the key was not set, so it skips the check here and for the three fields below.
  if (!drive.Interface.empty() && !member(validDriveInterface, drive.Interface))
    return base::Fail("qemu: drive.interface: invalid value: " + base::Quote(drive.Interface));
  if (!drive.Media.empty() && !member(validDriveMedia, drive.Media))
    return base::Fail("qemu: drive.media: invalid value: " + base::Quote(drive.Media));
  if (!drive.Cache.empty() && !member(validDriveCache, drive.Cache))
    return base::Fail("qemu: drive.cache: invalid value: " + base::Quote(drive.Cache));
  if (!drive.Format.empty() && !validDriveFormat(drive.Format))
    return base::Fail("qemu: drive.format: invalid value: " + base::Quote(drive.Format));

  auto path = imagePath(drive.File, cfg, cwd);
  if (!path) return base::Fail(path.error());

  std::vector<std::string> params;
  params = appendParam(std::move(params), "node-name", "drive" + std::to_string(id), "");
  // QEMU splits the option string at commas and reads a doubled one as a literal comma, so a path
  // containing commas stays whole.
  params = appendParam(std::move(params), "file", doubleCommas(*path), "");
  params = appendParam(std::move(params), "if", drive.Interface, "virtio");
  params = appendParam(std::move(params), "media", drive.Media, "disk");
  params = appendParam(std::move(params), "cache", drive.Cache, "none");
  params = appendParam(std::move(params), "format", drive.Format, "");
  if (drive.Snapshot) params = appendParam(std::move(params), "snapshot", "on", "");
  return std::vector<std::string>{"-drive", joinStrings(params, ",")};
}

}  // namespace vmkiln::vm
