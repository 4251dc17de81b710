#include "vm/drive.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// The format pattern ^[a-z0-9]+$ over the whole value, so nothing may follow the last character.
// Matched by hand, like the RAM size: no stack depth that grows with the value's length.
struct FormatPattern {
  bool match(std::string_view v) const {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
  }
};
constexpr FormatPattern reDriveFormat;

template <size_t N>
bool member(const std::array<std::string_view, N>& table, const std::string& v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

base::Result<std::string> currentDir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return base::Fail(base::SysError("getcwd", ""));
    buf.resize(buf.size() * 2);
  }
}

// The image path: absolute as written; relative to the definition's directory, made absolute with
// the working directory when the definition path itself is relative.
base::Result<std::string> imagePath(const std::string& file, const std::string& cfg) {
  if (base::paths::IsAbs(file)) return file;
  std::string p = base::paths::Join({base::paths::Dir(cfg), file});
  if (base::paths::IsAbs(p)) return p;
  auto cwd = currentDir();
  if (!cwd) return base::Fail(cwd.error());
  return base::paths::Join({*cwd, p});
}

std::string doubleCommas(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> Drive::qemuArgs(int64_t id, const std::string& cfg) const {
  if (File.empty()) return base::Fail("qemu: drive.file: parameter is required");
  if (!Interface.empty() && !member(validDriveInterface, Interface))
    return base::Fail("qemu: drive.interface: invalid value: " + base::Quote(Interface));
  if (!Media.empty() && !member(validDriveMedia, Media))
    return base::Fail("qemu: drive.media: invalid value: " + base::Quote(Media));
  if (!Cache.empty() && !member(validDriveCache, Cache))
    return base::Fail("qemu: drive.cache: invalid value: " + base::Quote(Cache));
  if (!Format.empty() && !reDriveFormat.match(Format))
    return base::Fail("qemu: drive.format: invalid value: " + base::Quote(Format));

  auto path = imagePath(File, cfg);
  if (!path) return base::Fail(path.error());

  std::vector<std::string> params;
  params = appendParam(std::move(params), "node-name", "drive" + std::to_string(id), "");
  params = appendParam(std::move(params), "file", doubleCommas(*path), "");
  params = appendParam(std::move(params), "if", Interface, "virtio");
  params = appendParam(std::move(params), "media", Media, "disk");
  params = appendParam(std::move(params), "cache", Cache, "none");
  params = appendParam(std::move(params), "format", Format, "");
  if (Snapshot) params = appendParam(std::move(params), "snapshot", "on", "");
  return std::vector<std::string>{"-drive", joinStrings(params, ",")};
}

}  // namespace vmkiln::vm
