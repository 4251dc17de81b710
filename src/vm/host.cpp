// Host preparation of a loaded definition, its rollback, and the release that gives everything
// back when the guest has ended.

#include "vm/host.h"

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/scope_guard.h"
#include "base/thread.h"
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

namespace {

// Removes what a launcher that is gone left on the host, one warning line per item removed.
void reclaim(const HostRecord& left) {
  auto said = [&](const std::string& what) {
    base::log::PrintWarning(fmt::format("vm: removed {} left by launcher {}", what, left.launcher));
  };
  for (const auto& t : left.taps) {
    unsigned index = ::if_nametoindex(t.name.c_str());
    if (index == 0) continue;
    auto tap = TapDevice::Adopt(t.bridge, netdev::Interface{static_cast<int>(index), t.name});
    if (auto st = tap.Destroy(std::chrono::nanoseconds::zero()); !st)
      base::log::PrintWarning(fmt::format("vm: tap device {} left by launcher {}: {}", t.name, left.launcher, st.error().Text()));
    else
      said("tap device " + t.name);
  }
  for (const auto& f : left.hostsFiles) {
    if (::unlink(f.c_str()) == 0) said("hosts file " + f);
  }
  if (!left.tmpdir.empty() && ::access(left.tmpdir.c_str(), F_OK) == 0) {
    base::RemoveAll(left.tmpdir);
    said("temporary directory " + left.tmpdir);
  }
}

}  // namespace

base::Result<Host> Host::Prepare(const std::string& name, const std::string& file, const Definition& def,
                                 const Interrupted& interrupted) {
  Host host;
  host.name = name;
  host.shutdownTimeout = durationSeconds(def.ShutdownTimeout);
  host.paths.rundir = RunDir(name);
  if (auto r = mkdirAll(host.paths.rundir); !r) return base::Fail(r.error());

  // One launcher per guest; what a killed one left is its successor's to clear.
  auto lock = GuestLock::Take(host.paths.rundir, name);
  if (!lock) return base::Fail(lock.error());
  host.lock = std::move(*lock);
  auto left = LoadRecord(host.paths.rundir);
  if (!left) return base::Fail(left.error());
  if (*left) {
    if (const auto& q = (*left)->qemu; q && ProcessNow(q->pid) == *q)
      return base::Fail(fmt::format("vm: QEMU (pid {}) of an earlier launcher of guest {} still runs", q->pid, name));
    reclaim(**left);
    if (auto st = RemoveRecord(host.paths.rundir); !st) return base::Fail(st.error());
  }
  host.recording = true;
  host.record.launcher = ::getpid();

  host.paths.qmpsocket = paths::Join({host.paths.rundir, "qmp.sock"});
  if (!def.DnsmasqHostsdir.empty()) host.paths.hostsdir = paths::RelativeToFile(file, def.DnsmasqHostsdir);
  host.taps.resize(def.NICs.size());

  // From the first tap device on, a failure undoes what was made. A preparation stopped by a
  // signal takes its hosts files back as well: the launcher is ending, not refusing a definition.
  bool stopped = false;
  base::ArmedScopeGuard guard([&host, &stopped] { host.rollback(stopped); });
  auto stop = [&]() -> base::Status {
    if (interrupted && interrupted()) {
      stopped = true;
      return base::Fail("vm: preparation interrupted");
    }
    return {};
  };

  for (size_t i = 0; i < def.NICs.size(); ++i) {
    if (auto st = stop(); !st) return base::Fail(st.error());
    base::Status saved;
    auto created = [&](const netdev::Interface& dev) {
      host.record.taps.push_back({dev.name, def.NICs[i].Tap->Bridge});
      saved = host.saveRecord();
    };
    if (auto r = host.taps[i].Create(def.NICs[i], def.RunAs, created); !r) return base::Fail(r.error());
    if (!saved) return base::Fail(saved.error());
    if (!host.paths.hostsdir.empty()) {
      host.record.hostsFiles.push_back(hostsFile(host.paths.hostsdir, name, static_cast<int64_t>(i) + 1));
      if (auto st = host.saveRecord(); !st) return base::Fail(st.error());
      if (auto r = dnsmasqHosts(def.NICs[i], host.paths.hostsdir, name, static_cast<int64_t>(i) + 1); !r)
        return base::Fail(r.error());
    }
  }

  if (auto st = stop(); !st) return base::Fail(st.error());
  auto dir = base::TempDir::Make("vmkiln");
  if (!dir) return base::Fail(dir.error());
  host.tmpdir = std::move(*dir);
  host.record.tmpdir = host.tmpdir.Path();
  if (auto st = host.saveRecord(); !st) return base::Fail(st.error());

  if (def.CloudInit) {
    if (auto st = stop(); !st) return base::Fail(st.error());
    auto iso = cloudInitCreate(name, file, host.tmpdir.Path(), def);
    if (!iso) return base::Fail(iso.error());
    host.ciiso = *iso;
  }
  if (auto st = stop(); !st) return base::Fail(st.error());

  guard.Disarm();
  return host;
}

base::Status Host::saveRecord() {
  if (!recording) return {};
  return SaveRecord(paths.rundir, record);
}

void Host::settleRecord() {
  if (!recording) return;
  record.taps.clear();
  for (const auto& tap : taps)
    if (tap.Device()) record.taps.push_back({tap.Device()->name, tap.Bridge()});
  // Hosts files that stay are the rollback's to keep or the release's to report; either way they
  // are no leftovers of a crash.
  record.hostsFiles.clear();
  record.tmpdir = tmpdir.Path();
  if (record.qemu && ProcessNow(record.qemu->pid) != record.qemu) record.qemu.reset();
  if (record.Empty()) {
    if (auto st = RemoveRecord(paths.rundir); !st) base::log::PrintError(st.error().Text());
    lock.RemoveFile();
    recording = false;
  } else if (auto st = saveRecord(); !st) {
    base::log::PrintError(st.error().Text());
  }
}

base::Status Host::RecordQemu(pid_t pid) {
  if (!recording) return {};
  record.qemu = ProcessNow(pid);
  if (!record.qemu) return {};  // it has ended already
  return saveRecord();
}

void Host::rollback(bool withHostsFiles) {
  for (auto& tap : taps) (void)tap.Destroy(shutdownTimeout);
  if (withHostsFiles)
    for (const auto& f : record.hostsFiles) ::unlink(f.c_str());
  tmpdir.Remove();
  settleRecord();
}

void Host::Release() {
  // Deleting a device waits for the kernel to let go of it (some 20 ms): the tap devices go at the
  // same time, so that those waits overlap instead of adding up. What is reported keeps NIC order.
  std::vector<base::Status> destroyed(taps.size());
  std::vector<std::function<void()>> jobs;
  for (size_t i = 0; i < taps.size(); ++i)
    if (taps[i].Device()) jobs.push_back([this, &destroyed, i] { destroyed[i] = taps[i].Destroy(shutdownTimeout); });
  base::RunConcurrently(std::move(jobs));
  for (size_t i = 0; i < taps.size(); ++i) {
    if (const auto& r = destroyed[i]; !r) base::log::PrintError(r.error().Text());
    if (!paths.hostsdir.empty()) {
      if (auto r = dnsmasqClose(paths.hostsdir, name, static_cast<int64_t>(i) + 1); !r)
        base::log::PrintError(r.error().Text());
    }
  }
  tmpdir.Remove();
  settleRecord();
}

std::vector<std::optional<std::string>> Host::TapNames() const {
  std::vector<std::optional<std::string>> names;
  names.reserve(taps.size());
  for (const auto& tap : taps) names.push_back(tap.Device() ? std::optional(tap.Device()->name) : std::nullopt);
  return names;
}

}  // namespace vmkiln::vm
