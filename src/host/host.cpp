// Host preparation of a loaded definition, its rollback, and the release that gives everything
// back when the guest has ended.

#include "host/host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/thread.h"
#include "base/users.h"
#include "definition/names.h"
#include "host/hosts_file.h"
#include "host/run_directory.h"
#include "host/tap_device.h"
#include "host/temp_directory.h"
#include "seed/seed.h"

namespace vmkiln::host {
namespace {

namespace paths = base::paths;

// Every kind of resource: its key in the record, the reclaim of an entry a killed launcher left,
// and what --plan shows a start would make of it. A new kind is one row here, its step in Prepare
// (which cannot make a kind without a row) and its row in docs/reference.yml's "resources".
constexpr ResourceKind kResourceKinds[] = {
    {TapDevice::kKind, &TapDevice::Reclaim, &TapDevice::Plan},
    {HostsFile::kKind, &HostsFile::Reclaim, &HostsFile::Plan},
    {TempDirectory::kKind, &TempDirectory::Reclaim, &TempDirectory::Plan},
};

constexpr bool hasKind(std::string_view key) {
  return std::ranges::any_of(kResourceKinds, [key](const ResourceKind& k) { return k.key == key; });
}

// The entries of a record under keys that name no kind this version knows (another version wrote
// them): one warning line, and they are kept for a version that knows them.
std::map<std::string, std::vector<nlohmann::json>> unknownKinds(const HostRecord& left, const std::string& rundir) {
  std::map<std::string, std::vector<nlohmann::json>> unknown;
  std::string keys;
  for (const auto& [key, entries] : left.resources) {
    if (hasKind(key)) continue;
    unknown[key] = entries;
    keys += (keys.empty() ? "" : ", ") + base::Quote(key);
  }
  if (!unknown.empty())
    base::log::PrintWarning(fmt::format("vm: record {}: unknown kinds of resource {} (written by another version of "
                                        "vmkiln?): kept in the record, not reclaimed",
                                        definition::RecordPath(rundir), keys));
  return unknown;
}

// Removes what a launcher that is gone left on the host, one warning line per item; returns the
// owners of what could not be removed.
std::vector<std::unique_ptr<Resource>> reclaim(const HostRecord& left, const ResourceContext& context) {
  std::vector<std::unique_ptr<Resource>> kept;
  for (const auto& kind : kResourceKinds) {
    auto it = left.resources.find(std::string(kind.key));
    if (it == left.resources.end()) continue;
    for (const auto& entry : it->second) {
      Reclaimed r = kind.reclaim(entry, context);
      if (r.what.empty()) continue;
      if (r.removed)
        base::log::PrintWarning(fmt::format("vm: removed {} left by launcher {}", r.what, left.launcher));
      else
        base::log::PrintWarning(fmt::format("vm: {} left by launcher {}: {}", r.what, left.launcher, r.removed.error().Text()));
      if (r.left) kept.push_back(std::move(r.left));
    }
  }
  return kept;
}

// A QEMU of the guest that still runs: its pid, and whether `left` records it.
struct RunningQemu {
  pid_t pid = 0;
  bool recorded = false;
};

// A QEMU of the guest that still runs, which a start never runs beside: the one `left` records, or
// any that runs as the run-as user and whose command line names the guest and holds its QMP socket
// (one whose launcher was killed before it could record its pid). A process that matches only partly
// does not count; with `warn` it is reported in a warning line. A launcher records that QEMU is
// starting before it spawns it and removes its record only once its QEMU has ended, so with no
// record left (`recordLeft` false) no QEMU of a launcher of the guest can run, and /proc is not
// searched: on a busy host that search is most of a start's own time.
std::optional<RunningQemu> runningQemu(const std::optional<HostRecord>& left, bool recordLeft, const GuestQemu& guest,
                                       bool warn) {
  if (left && left->qemu && ProcessNow(left->qemu->pid) == *left->qemu) return RunningQemu{left->qemu->pid, true};
  if (!recordLeft) return std::nullopt;
  const FoundQemu found = FindQemu(guest);
  if (warn)
    for (const auto& why : found.notCounted) base::log::PrintWarning(why);
  if (found.pid) return RunningQemu{*found.pid, false};
  return std::nullopt;
}

base::Status noQemuRuns(const std::optional<HostRecord>& left, bool recordLeft, const GuestQemu& guest) {
  const auto qemu = runningQemu(left, recordLeft, guest, true);
  if (!qemu) return {};
  if (qemu->recorded)
    return base::Fail(fmt::format("vm: QEMU (pid {}) of an earlier launcher of guest {} still runs: stop it (kill {}) "
                                  "and start again",
                                  qemu->pid, guest.name, qemu->pid));
  return base::Fail(fmt::format("vm: QEMU (pid {}) of guest {} runs without a launcher: stop it (kill {}) and start again",
                                qemu->pid, guest.name, qemu->pid));
}

// What a launcher that is gone left in the run directory, as this one takes it over.
struct TakenOver {
  // The owners of what could not be removed.
  std::vector<std::unique_ptr<Resource>> leftovers;
  // The entries of kinds this version does not know.
  std::map<std::string, std::vector<nlohmann::json>> unknown;
};

// Refused while a QEMU of the guest still runs; otherwise what the record names is reclaimed. A
// record that cannot be read is set aside. The record is still the old one.
base::Result<TakenOver> takeOver(const std::string& rundir, const GuestQemu& guest, const ResourceContext& context) {
  auto left = LoadRecord(rundir);
  const bool recordLeft = !left || left->has_value();
  if (!left) {
    auto aside = SetRecordAside(rundir);
    if (!aside) return base::Fail(base::Error::Wrap(left.error().Text(), aside.error()));
    base::log::PrintWarning(fmt::format("{}; set aside as {}", left.error().Text(), *aside));
    left = std::optional<HostRecord>();
  }
  TRY(noQemuRuns(*left, recordLeft, guest));
  if (!*left) return TakenOver{};
  return TakenOver{reclaim(**left, context), unknownKinds(**left, rundir)};
}

}  // namespace

Host::Host(std::string n, Paths p, std::vector<std::unique_ptr<Resource>> owned, std::string seed, Duration timeout)
    : name(std::move(n)), paths(std::move(p)), resources(std::move(owned)), seedImage(std::move(seed)),
      shutdownTimeout(timeout) {
  index();
}

template <class R>
R& Host::add() {
  static_assert(hasKind(R::kKind), "a kind of resource has its row in kResourceKinds");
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
                                 base::Cancellation* stop) {
  Host host;
  host.name = name;
  host.shutdownTimeout = definition::DurationSeconds(def.shutdownTimeout);
  host.paths.rundir = definition::RunDir(name);
  host.paths.qmpsocket = definition::QmpSocketPath(host.paths.rundir);
  host.paths.agentsocket = definition::GuestAgentSocketPath(host.paths.rundir);
  host.paths.consolein = definition::ConsoleInPath(host.paths.rundir);
  host.paths.consoleout = definition::ConsoleOutPath(host.paths.rundir);
  host.paths.control = definition::ControlSocketPath(host.paths.rundir);
  // Every path the record holds is absolute: a successor started elsewhere finds the same files.
  ResourceContext context{.name = name};
  if (!def.dnsmasqHostsdir.empty()) {
    host.paths.hostsdir = context.hostsdir = TRY(base::AbsolutePath(paths::RelativeToFile(file, def.dnsmasqHostsdir)));
  }
  context.tempRoot = TRY(base::AbsolutePath(base::TempRoot()));
  TRY(MakeRunDir(host.paths.rundir));

  // One launcher per guest; what a killed one left is its successor's to clear. What could not be
  // removed now stays in this launcher's record.
  host.lock = TRY(GuestLock::Take(host.paths.rundir, name));
  auto left = TRY(takeOver(host.paths.rundir, {host.paths.qmpsocket, name, QemuUser(def.runAs)}, context));
  host.leftovers = std::move(left.leftovers);
  host.unknownKinds = std::move(left.unknown);
  TRY(base::RemoveFile(host.paths.control));
  host.recording = true;
  host.launcher = ::getpid();
  TRY(host.leftovers.empty() && host.unknownKinds.empty() ? RemoveRecord(host.paths.rundir) : host.saveRecord());

  // From the first resource on, a failure (or a signal to end the launcher) undoes what was made.
  base::ArmedScopeGuard guard([&host] { host.rollback(); });
  auto stopped = [&]() -> base::Status {
    if (stop && stop->Asked()) return base::Fail(base::CancelledError("vm: preparation interrupted"));
    return {};
  };
  const Recorder record = [&host] { return host.saveRecord(); };

  for (size_t i = 0; i < def.nics.size(); ++i) {
    const definition::NIC& nic = def.nics[i];
    TRY(stopped());
    TRY(host.add<TapDevice>().Create(nic, def.runAs, record));
    if (!host.paths.hostsdir.empty() && !nic.network.dnsmasqSkip) {
      const std::string path = definition::HostsFilePath(host.paths.hostsdir, name, i + 1);
      TRY(host.add<HostsFile>().Write(path, HostsLines(nic, name), record));
    }
  }

  TRY(stopped());
  auto& dir = host.add<TempDirectory>();
  TRY(dir.Make(context.tempRoot, record));

  if (def.cloudInit) {
    TRY(stopped());
    host.seedImage = TRY(seed::BuildSeedImage(name, file, dir.Path(), def, stop));
  }
  TRY(stopped());

  guard.Disarm();
  return host;
}

std::vector<Resource*> Host::owners() const {
  std::vector<Resource*> all;
  for (const auto* list : {&leftovers, &resources})
    for (const auto& r : *list) all.push_back(r.get());
  return all;
}

base::Status Host::saveRecord() {
  if (!recording) return {};
  HostRecord r;
  r.launcher = launcher;
  r.qemu = qemu;
  r.qemuStarting = qemuStarting;
  r.resources = unknownKinds;
  for (const auto* res : owners())
    if (res->Held()) r.resources[std::string(res->Kind())].push_back(res->Entry());
  return SaveRecord(paths.rundir, r);
}

void Host::settleRecord() {
  if (!recording) return;
  // This launcher's QEMU has been recorded or never ran.
  qemuStarting = false;
  if (qemu && ProcessNow(qemu->pid) != qemu) qemu.reset();
  // QEMU, once it runs as its run-as user, cannot remove its sockets from the run directory.
  if (!qemu)
    for (const std::string* socket : {&paths.qmpsocket, &paths.agentsocket, &paths.consolein, &paths.consoleout})
      if (!socket->empty())
        if (auto st = base::RemoveFile(*socket); !st) base::log::PrintError(st.error().Text());
  const auto all = owners();
  const bool left = qemu || !unknownKinds.empty() ||
                    std::any_of(all.begin(), all.end(), [](const Resource* r) { return r->Held(); });
  if (!left) {
    if (auto st = RemoveRecord(paths.rundir); !st) base::log::PrintError(st.error().Text());
  } else if (auto st = saveRecord(); !st) {
    base::log::PrintError(st.error().Text());
  }
  // What stays (a tap device still busy, a QEMU that did not end) is the record's, for the next
  // start: the control socket and the lock are this launcher's alone and go with it. The control
  // socket goes while the lock is still this launcher's: a successor makes its own.
  if (!paths.control.empty())
    if (auto st = base::RemoveFile(paths.control); !st) base::log::PrintError(st.error().Text());
  lock.RemoveFile();
  recording = false;
}

base::Status Host::RecordQemuStart() {
  // A socket left at the path (by a QEMU that is gone) must never take QMP's or the agent's
  // connection.
  if (!paths.qmpsocket.empty()) TRY(base::RemoveFile(paths.qmpsocket));
  if (!paths.agentsocket.empty()) TRY(base::RemoveFile(paths.agentsocket));
  for (const std::string* fifo : {&paths.consolein, &paths.consoleout})
    if (!fifo->empty()) TRY(base::RemoveFile(*fifo));
  if (!recording) return {};
  qemuStarting = true;
  return saveRecord();
}

base::Status Host::RecordQemu(pid_t pid) {
  if (!recording) return {};
  qemuStarting = false;
  qemu = ProcessNow(pid);  // none when it has ended already
  return saveRecord();
}

void Host::rollback() {
  for (auto* r : owners()) (void)r->Release(shutdownTimeout);
  settleRecord();
}

void Host::Release() {
  // Deleting a tap device waits for the kernel to let go of it (some 20 ms): the resources go at
  // the same time, so that those waits overlap instead of adding up.
  const auto all = owners();
  std::vector<base::Status> released(all.size());
  std::vector<std::function<void()>> jobs;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i]->Held())
      jobs.push_back([this, &all, &released, i] { released[i] = all[i]->Release(shutdownTimeout); });
  base::RunConcurrently(std::move(jobs));
  for (const auto& r : released)
    if (!r) base::log::PrintError(r.error().Text());
  settleRecord();
}

std::span<const ResourceKind> ResourceKinds() { return kResourceKinds; }

std::optional<uid_t> QemuUser(const std::string& runAs) {
  if (runAs.empty()) return 0;
  auto uid = base::LookupUser(runAs);
  if (!uid) return std::nullopt;
  return *uid;
}

std::vector<std::string> CheckTakeOver(const std::string& name, const std::string& runAs) {
  const std::string rundir = definition::RunDir(name);
  if (auto st = CheckRunDir(rundir); !st) return {st.error().Text()};
  std::vector<std::string> problems;
  auto left = LoadRecord(rundir);
  const bool recordLeft = !left || left->has_value();
  if (!left) {
    problems.push_back(fmt::format("{}; a start sets it aside as {}.unreadable and reclaims nothing it names: "
                                   "remove what it names (tap devices, hosts files, temporary directories) by hand",
                                   left.error().Text(), definition::RecordPath(rundir)));
    left = std::optional<HostRecord>();
  }
  if (auto st = noQemuRuns(*left, recordLeft, {definition::QmpSocketPath(rundir), name, QemuUser(runAs)}); !st)
    problems.push_back(st.error().Text());
  return problems;
}

std::optional<pid_t> QemuOf(const std::string& name, const base::Result<std::optional<HostRecord>>& left) {
  // The definition, and so its run-as user, is not known here: a QEMU of any user that names the
  // guest and its socket counts.
  const auto qemu = runningQemu(left ? *left : std::nullopt, !left || left->has_value(),
                                {definition::QmpSocketPath(definition::RunDir(name)), name, std::nullopt}, false);
  if (!qemu) return std::nullopt;
  return qemu->pid;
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
