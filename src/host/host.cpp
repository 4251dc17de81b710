// Host preparation of a loaded definition, its rollback, and the release that gives everything
// back when the guest has ended.

#include "host/host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/scope_guard.h"
#include "base/thread.h"
#include "definition/names.h"
#include "host/hosts_file.h"
#include "host/tap_device.h"
#include "host/temp_directory.h"
#include "seed/seed.h"

namespace vmkiln::host {
namespace {

namespace paths = base::paths;

// Every kind of resource, by its key in the record, with what reclaims one of its entries. A key of
// a record that is not here is ignored.
struct ResourceKind {
  std::string_view key;
  Reclaimed (*reclaim)(const nlohmann::json& entry);
};
constexpr ResourceKind kResourceKinds[] = {
    {TapDevice::kKind, &TapDevice::Reclaim},
    {HostsFile::kKind, &HostsFile::Reclaim},
    {TempDirectory::kKind, &TempDirectory::Reclaim},
};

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

// Removes what a launcher that is gone left on the host, one warning line per item.
void reclaim(const HostRecord& left) {
  for (const auto& kind : kResourceKinds) {
    auto it = left.resources.find(std::string(kind.key));
    if (it == left.resources.end()) continue;
    for (const auto& entry : it->second) {
      Reclaimed r = kind.reclaim(entry);
      if (r.what.empty()) continue;
      if (r.removed)
        base::log::PrintWarning(fmt::format("vm: removed {} left by launcher {}", r.what, left.launcher));
      else
        base::log::PrintWarning(fmt::format("vm: {} left by launcher {}: {}", r.what, left.launcher, r.removed.error().Text()));
    }
  }
}

// What a launcher that is gone left in the run directory: refused while its QEMU still runs;
// otherwise reclaimed and its record removed. A record that cannot be read is set aside.
base::Status takeOver(const std::string& rundir, const std::string& name) {
  auto left = LoadRecord(rundir);
  if (!left) {
    auto aside = SetRecordAside(rundir);
    if (!aside) return base::Fail(base::Error::Wrap(left.error().Text(), aside.error()));
    base::log::PrintWarning(fmt::format("{}; set aside as {}", left.error().Text(), *aside));
    return {};
  }
  if (!*left) return {};
  if (const auto& q = (*left)->qemu; q && ProcessNow(q->pid) == *q)
    return base::Fail(fmt::format("vm: QEMU (pid {}) of an earlier launcher of guest {} still runs", q->pid, name));
  reclaim(**left);
  return RemoveRecord(rundir);
}

}  // namespace

Host::Host(std::string n, Paths p, std::vector<std::unique_ptr<Resource>> owned, std::string seed, Duration timeout)
    : name(std::move(n)), paths(std::move(p)), resources(std::move(owned)), seedImage(std::move(seed)),
      shutdownTimeout(timeout) {
  index();
}

template <class R>
R& Host::add() {
  auto owner = std::make_unique<R>();
  R& r = *owner;
  resources.push_back(std::move(owner));
  index();
  return r;
}

void Host::index() {
  taps.clear();
  tmpdir = nullptr;
  for (const auto& r : resources) {
    if (const auto* tap = dynamic_cast<const TapDevice*>(r.get())) taps.push_back(tap);
    if (const auto* dir = dynamic_cast<const TempDirectory*>(r.get())) tmpdir = dir;
  }
}

base::Result<Host> Host::Prepare(const std::string& name, const std::string& file, const definition::Definition& def,
                                 const Interrupted& interrupted) {
  Host host;
  host.name = name;
  host.shutdownTimeout = definition::DurationSeconds(def.shutdownTimeout);
  host.paths.rundir = definition::RunDir(name);
  if (auto r = mkdirAll(host.paths.rundir); !r) return base::Fail(r.error());

  // One launcher per guest; what a killed one left is its successor's to clear.
  auto lock = GuestLock::Take(host.paths.rundir, name);
  if (!lock) return base::Fail(lock.error());
  host.lock = std::move(*lock);
  if (auto st = takeOver(host.paths.rundir, name); !st) return base::Fail(st.error());
  host.recording = true;
  host.launcher = ::getpid();

  host.paths.qmpsocket = definition::QmpSocketPath(host.paths.rundir);
  if (!def.dnsmasqHostsdir.empty()) host.paths.hostsdir = paths::RelativeToFile(file, def.dnsmasqHostsdir);

  // From the first resource on, a failure (or a signal to end the launcher) undoes what was made.
  base::ArmedScopeGuard guard([&host] { host.rollback(); });
  auto stop = [&]() -> base::Status {
    if (interrupted && interrupted()) return base::Fail("vm: preparation interrupted");
    return {};
  };
  const Recorder record = [&host] { return host.saveRecord(); };

  for (size_t i = 0; i < def.nics.size(); ++i) {
    const definition::NIC& nic = def.nics[i];
    if (auto st = stop(); !st) return base::Fail(st.error());
    if (auto st = host.add<TapDevice>().Create(nic, def.runAs, record); !st) return base::Fail(st.error());
    if (!host.paths.hostsdir.empty() && !nic.network.dnsmasqSkip) {
      const std::string path = definition::HostsFilePath(host.paths.hostsdir, name, i + 1);
      if (auto st = host.add<HostsFile>().Write(path, HostsLines(nic, name), record); !st) return base::Fail(st.error());
    }
  }

  if (auto st = stop(); !st) return base::Fail(st.error());
  auto& dir = host.add<TempDirectory>();
  if (auto st = dir.Make(record); !st) return base::Fail(st.error());

  if (def.cloudInit) {
    if (auto st = stop(); !st) return base::Fail(st.error());
    auto iso = seed::BuildSeedImage(name, file, dir.Path(), def);
    if (!iso) return base::Fail(iso.error());
    host.seedImage = *iso;
  }
  if (auto st = stop(); !st) return base::Fail(st.error());

  guard.Disarm();
  return host;
}

base::Status Host::saveRecord() {
  if (!recording) return {};
  HostRecord r;
  r.launcher = launcher;
  r.qemu = qemu;
  for (const auto& res : resources)
    if (res->Held()) r.resources[std::string(res->Kind())].push_back(res->Entry());
  return SaveRecord(paths.rundir, r);
}

void Host::settleRecord() {
  if (!recording) return;
  if (qemu && ProcessNow(qemu->pid) != qemu) qemu.reset();
  const bool left =
      qemu || std::any_of(resources.begin(), resources.end(), [](const auto& r) { return r->Held(); });
  if (!left) {
    if (auto st = RemoveRecord(paths.rundir); !st) base::log::PrintError(st.error().Text());
    lock.RemoveFile();
    recording = false;
  } else if (auto st = saveRecord(); !st) {
    base::log::PrintError(st.error().Text());
  }
}

base::Status Host::RecordQemu(pid_t pid) {
  if (!recording) return {};
  qemu = ProcessNow(pid);
  if (!qemu) return {};  // it has ended already
  return saveRecord();
}

void Host::rollback() {
  for (auto& r : resources) (void)r->Release(shutdownTimeout);
  settleRecord();
}

void Host::Release() {
  // Deleting a tap device waits for the kernel to let go of it (some 20 ms): the resources go at
  // the same time, so that those waits overlap instead of adding up.
  std::vector<base::Status> released(resources.size());
  std::vector<std::function<void()>> jobs;
  for (size_t i = 0; i < resources.size(); ++i)
    if (resources[i]->Held())
      jobs.push_back([this, &released, i] { released[i] = resources[i]->Release(shutdownTimeout); });
  base::RunConcurrently(std::move(jobs));
  for (const auto& r : released)
    if (!r) base::log::PrintError(r.error().Text());
  settleRecord();
}

const std::string& Host::Tmpdir() const {
  static const std::string none;
  return tmpdir ? tmpdir->Path() : none;
}

std::vector<std::optional<std::string>> Host::TapNames() const {
  std::vector<std::optional<std::string>> names;
  names.reserve(taps.size());
  for (const auto* tap : taps) names.push_back(tap->Device() ? std::optional(tap->Device()->name) : std::nullopt);
  return names;
}

}  // namespace vmkiln::host
