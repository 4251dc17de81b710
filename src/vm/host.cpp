// Host preparation of a loaded definition, its rollback, and the release that gives everything
// back when the guest has ended.

#include "vm/host.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/log.h"
#include "base/paths.h"
#include "base/scope_guard.h"
#include "vm/cloud_init.h"
#include "vm/utils.h"

namespace vmkiln::vm {
namespace {

namespace paths = base::paths;

// mkdir -p with mode 0777 (before the umask); an existing directory is fine.
base::Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::Error::Sys("mkdir", dir, ENOTDIR));
  }
  std::string parent = paths::Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return base::Fail(base::SysError("mkdir", dir));
  return {};
}

}  // namespace

std::string RunDir(const std::string& name) { return paths::Join({"/run", "vmkiln", name}); }

Host::Host(std::string name, Paths paths, std::vector<TapDevice> taps, base::TempDir tmpdir, std::string ciiso,
           std::chrono::nanoseconds shutdownTimeout)
    : name(std::move(name)),
      paths(std::move(paths)),
      taps(std::move(taps)),
      tmpdir(std::move(tmpdir)),
      ciiso(std::move(ciiso)),
      shutdownTimeout(shutdownTimeout) {}

base::Result<Host> Host::Prepare(const std::string& name, const std::string& file, const Definition& def) {
  Host host;
  host.name = name;
  host.shutdownTimeout = durationSeconds(def.ShutdownTimeout);
  host.paths.rundir = RunDir(name);
  if (auto r = mkdirAll(host.paths.rundir); !r) return base::Fail(r.error());
  host.paths.qmpsocket = paths::Join({host.paths.rundir, "qmp.sock"});
  if (!def.DnsmasqHostsdir.empty()) host.paths.hostsdir = paths::RelativeToFile(file, def.DnsmasqHostsdir);
  host.taps.resize(def.NICs.size());

  // From the first tap device on, a failure undoes what was made.
  base::ArmedScopeGuard guard([&host] { host.rollback(); });

  for (size_t i = 0; i < def.NICs.size(); ++i) {
    if (auto r = host.taps[i].Create(def.NICs[i], def.RunAs); !r) return base::Fail(r.error());
    if (!host.paths.hostsdir.empty()) {
      if (auto r = dnsmasqHosts(def.NICs[i], host.paths.hostsdir, name, static_cast<int64_t>(i) + 1); !r)
        return base::Fail(r.error());
    }
  }

  auto dir = base::TempDir::Make("vmkiln");
  if (!dir) return base::Fail(dir.error());
  host.tmpdir = std::move(*dir);

  if (def.CloudInit) {
    auto iso = cloudInitCreate(name, file, host.tmpdir.Path(), def);
    if (!iso) return base::Fail(iso.error());
    host.ciiso = *iso;
  }

  guard.Disarm();
  return host;
}

void Host::rollback() {
  for (auto& tap : taps) (void)tap.Destroy(shutdownTimeout);
  tmpdir.Remove();
}

void Host::Release() {
  for (size_t i = 0; i < taps.size(); ++i) {
    if (auto r = taps[i].Destroy(shutdownTimeout); !r) base::log::PrintError(r.error().Text());
    if (!paths.hostsdir.empty()) {
      if (auto r = dnsmasqClose(paths.hostsdir, name, static_cast<int64_t>(i) + 1); !r)
        base::log::PrintError(r.error().Text());
    }
  }
  tmpdir.Remove();
}

std::vector<std::optional<std::string>> Host::TapNames() const {
  std::vector<std::optional<std::string>> names;
  names.reserve(taps.size());
  for (const auto& tap : taps) names.push_back(tap.Device() ? std::optional(tap.Device()->name) : std::nullopt);
  return names;
}

}  // namespace vmkiln::vm
