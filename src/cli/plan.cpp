#include "cli/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/socket.h"
#include "base/temp_dir.h"
#include "base/users.h"
#include "definition/names.h"
#include "definition/validate.h"
#include "host/host.h"
#include "host/hosts_file.h"
#include "host/tap_device.h"
#include "host/temp_directory.h"
#include "host/lock.h"
#include "seed/seed.h"
#include "vm/qemu_args.h"

namespace vmkiln::cli {
namespace {

namespace paths = base::paths;
using definition::NIC;
using nlohmann::json;

// The seed files: the documents in full, the copied files by their path.
base::Result<std::vector<PlannedSeedFile>> plannedSeedFiles(const std::string& name, const std::string& file,
                                                     const Definition& def) {
  // The caller must have checked def.cloudInit, which is dereferenced here. User data and vendor
  // data are listed only when the definition names a file for them.
  std::vector<PlannedSeedFile> files;
  std::string network = TRY(seed::NetworkConfig(def));
  files.push_back({"meta-data", seed::MetaData(name, def), std::nullopt});
  files.push_back({"network-config", std::move(network), std::nullopt});
  if (!def.cloudInit->userData.empty())
    files.push_back({"user-data", std::nullopt, paths::RelativeToFile(file, def.cloudInit->userData)});
  if (!def.cloudInit->vendorData.empty())
    files.push_back({"vendor-data", std::nullopt, paths::RelativeToFile(file, def.cloudInit->vendorData)});
  return files;
}

// Explicit ASCII ranges keep the answer independent of the locale. Anything outside the set, such
// as a space, '$', '~' or a byte of a UTF-8 character, makes ShellLine quote the whole word.
bool shellSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

// Puts `by` before each line, blank ones included, and ends non-empty output with a line feed:
// "a\nb" with two spaces becomes "  a\n  b\n". Empty text stays empty.
std::string indent(const std::string& text, const std::string& by) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // For a last line without a line feed, the final byte plays the part of the line's end, so the
    // copy below takes the rest and `at` reaches the size, which ends the loop.
    if (nl == std::string::npos) nl = text.size() - 1;
    out += by + text.substr(at, nl - at + 1);
    at = nl + 1;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// QEMU's whole command line, as one line a shell reads back into the same words.
std::string commandLine(const Plan& p) {
  std::vector<std::string> line{p.program};
  line.insert(line.end(), p.args.begin(), p.args.end());
  return ShellLine(line);
}

bool isDir(const std::string& path) {
  // stat follows symbolic links, which matters for /sys/class/net, whose entries are links to
  // device directories. A failure of any kind counts as no directory.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string ShellLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    // An empty argument still adds a pair of quotes, so an empty line here can only mean the first
    // word.
    if (!line.empty()) line += ' ';
    if (!a.empty() && std::all_of(a.begin(), a.end(), shellSafe)) {
      line += a;
      continue;
    }
    line += '\'';
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : a) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

base::Result<Plan> MakePlan(const std::string& file, const Definition& def) {
  Plan p;
  p.name = definition::DefinitionName(file);
  p.rundir = definition::RunDir(p.name);
  p.qmpsocket = definition::QmpSocketPath(p.rundir);
  if (def.guestAgent) p.agentSocket = definition::GuestAgentSocketPath(p.rundir);
  if (def.console) {
    p.consolePipe = definition::ConsolePipePath(p.rundir);
    p.consoleLog = definition::ConsoleLogPath(p.name);
  }
  p.control = definition::ControlSocketPath(p.rundir);
  p.lock = definition::LockPath(p.rundir);
  p.record = definition::RecordPath(p.rundir);
  // As a start records them: absolute.
  host::ResourceContext context{.name = p.name};
  if (!def.dnsmasqHostsdir.empty()) {
    context.hostsdir = TRY(base::AbsolutePath(paths::RelativeToFile(file, def.dnsmasqHostsdir)));
  }
  context.tempRoot = TRY(base::AbsolutePath(base::TempRoot()));
  p.nics = def.nics.size();
  for (const auto& kind : host::ResourceKinds()) {
    auto items = kind.plan(def, context);
    p.resources.insert(p.resources.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  std::vector<std::optional<std::string>> taps;
  for (const auto& nic : def.nics)
    taps.push_back(nic.tap && !nic.tap->bridge.empty() ? std::optional<std::string>(host::TapDevice::kPlannedName)
                                                        : std::nullopt);
  if (def.cloudInit) {
    p.seedImage = definition::SeedImagePath(host::TempDirectory::PlannedPath(context));
    p.seedFiles = TRY(plannedSeedFiles(p.name, file, def));
  }
  p.program = definition::QemuProgram(def.systemTarget);
  if (auto found = base::LookPath(p.program)) p.programPath = *found;
  p.args =
      TRY(vm::QemuArgs(def, vm::MakeHostFacts(p.name, file, p.qmpsocket, p.agentSocket, p.consolePipe,
                                              p.seedImage.value_or(""), std::move(taps))));
  return p;
}

std::string PlanText(const Plan& p) {
  std::string out;
  auto item = [&](std::string_view what, const std::string& value) { out += fmt::format("{:<16}{}\n", what, value); };
  item("guest", p.name);
  item("run directory", p.rundir + " (kept)");
  item("QMP socket", p.qmpsocket);
  if (!p.agentSocket.empty()) item("agent socket", p.agentSocket);
  if (!p.consolePipe.empty()) item("console FIFOs", p.consolePipe + ".in " + p.consolePipe + ".out");
  if (!p.consoleLog.empty()) item("console log", p.consoleLog + " (kept; the one before as .1)");
  item("control socket", p.control);
  item("lock", p.lock);
  item("record", p.record);
  // A NIC's items under "nic N", then what is made once for the guest under its own title.
  auto show = [&](const host::Planned& r, std::string_view title) {
    if (r.text.empty()) return false;
    item(title, r.text);
    if (!r.detail.empty()) out += indent(r.detail, std::string(18, ' '));
    return true;
  };
  for (size_t i = 0; i < p.nics; ++i) {
    std::string title = fmt::format("nic {}", i + 1);
    for (const auto& r : p.resources)
      if (r.nic == i && show(r, title)) title.clear();
  }
  for (const auto& r : p.resources)
    if (!r.nic) show(r, r.title);
  if (p.seedImage) {
    item("seed image", fmt::format("{}, volume {}, holding:", *p.seedImage, definition::kSeedVolumeId));
    for (const auto& f : p.seedFiles) {
      if (f.content) {
        out += std::string(16, ' ') + f.name + ":\n" + indent(*f.content, std::string(18, ' '));
      } else {
        out += std::string(16, ' ') + f.name + ": copied from " + *f.copiedFrom + "\n";
      }
    }
  }
  item("QEMU", p.program + (p.programPath.empty() ? " (not on PATH)" : " (" + p.programPath + ")"));
  item("command line", commandLine(p));
  return out;
}

std::string PlanJson(const Plan& p) {
  json nics = json::array();
  for (size_t i = 0; i < p.nics; ++i) nics.push_back(json::object());
  json made = json::object();
  for (const auto& r : p.resources) (r.nic ? nics[*r.nic] : made).update(r.fields);
  json seed = nullptr;
  if (p.seedImage) {
    json files = json::object();
    for (const auto& f : p.seedFiles)
      files[f.name] = f.content ? json{{"content", *f.content}} : json{{"copiedFrom", *f.copiedFrom}};
    seed = {{"image", *p.seedImage}, {"volumeId", definition::kSeedVolumeId}, {"files", files}};
  }
  json doc = {{"name", p.name},
              {"runDir", p.rundir},
              {"qmpSocket", p.qmpsocket},
              {"agentSocket", p.agentSocket.empty() ? json(nullptr) : json(p.agentSocket)},
              {"consoleFifos", p.consolePipe.empty() ? json(nullptr)
                                                     : json::array({p.consolePipe + ".in", p.consolePipe + ".out"})},
              {"consoleLog", p.consoleLog.empty() ? json(nullptr) : json(p.consoleLog)},
              {"controlSocket", p.control},
              {"lock", p.lock},
              {"record", p.record},
              {"nics", nics},
              {"seed", seed},
              {"qemu",
               {{"program", p.program},
                {"path", p.programPath.empty() ? json(nullptr) : json(p.programPath)},
                {"args", p.args},
                {"commandLine", commandLine(p)}}}};
  doc.update(made);
  return base::DumpJsonReplacing(doc, 2) + "\n";
}

std::vector<std::string> Check(const std::string& file) {
  std::vector<std::string> problems;
  auto say = [&](std::string text) { problems.push_back(std::move(text)); };
  // Without a readable definition there is nothing further to check, so this error is returned
  // alone.
  auto read = definition::ReadDefinition(file);
  if (!read) {
    say(read.error().Text());
    return problems;
  }
  const Definition& def = *read;
  const std::string name = definition::DefinitionName(file);

  // The definition's own values; a drive or NIC with a problem there is not looked for on the host.
  std::set<std::string> refused;
  // `where` has to read exactly like the labels built below, such as "drive 1" or "nic 2", or the
  // host checks of a refused entry would run all the same.
  for (const auto& problem : definition::Validate(def, name)) {
    say(problem.Line());
    refused.insert(problem.where);
  }
  for (size_t i = 0; i < def.drives.size(); ++i) {
    const std::string where = fmt::format("drive {}", i + 1);
    if (refused.contains(where)) continue;
    const std::string path = paths::RelativeToFile(file, def.drives[i].file);
    if (::access(path.c_str(), F_OK) != 0) say(fmt::format("{}: {}", where, base::SysError("stat", path).Text()));
  }
  // The kernel gives a network interface a "bridge" directory in sysfs only when it is a bridge,
  // which separates a missing interface from one of another kind.
  for (size_t i = 0; i < def.nics.size(); ++i) {
    const std::string where = fmt::format("nic {}", i + 1);
    if (refused.contains(where)) continue;
    const std::string& br = def.nics[i].tap->bridge;
    if (!isDir("/sys/class/net/" + br))
      say(fmt::format("{}: bridge {}: no such interface", where, br));
    else if (!isDir("/sys/class/net/" + br + "/bridge"))
      say(fmt::format("{}: bridge {}: not a bridge", where, br));
  }

  // The seed.
  if (def.cloudInit) {
    for (const auto& [what, path] : seed::SeedFiles(file, *def.cloudInit))
      if (!path) say(path.error().Text());
    if (auto tool = base::LookPath("genisoimage"); !tool) say(tool.error().Text());
  }

  // The host.
  if (auto qemu = base::LookPath(definition::QemuProgram(def.systemTarget)); !qemu) say(qemu.error().Text());
  if (!def.runAs.empty())
    if (auto uid = base::LookupUser(def.runAs); !uid) say(uid.error().Text());
  // The tap group is looked up for each definition, even one without NICs.
  if (auto gid = base::LookupGroup(std::string(definition::kTapGroup)); !gid) say(gid.error().Text());
  if (!def.dnsmasqHostsdir.empty()) {
    const std::string hostsdir = paths::RelativeToFile(file, def.dnsmasqHostsdir);
    if (!isDir(hostsdir)) say("dnsmasq-hostsdir " + hostsdir + ": no such directory");
    else if (auto safe = host::CheckHostsDir(hostsdir); !safe) say(safe.error().Text());
  }
  const std::string rundir = definition::RunDir(name);
  const std::string socket = definition::QmpSocketPath(rundir);
  if (!base::FitsUnixSocketAddress(socket))
    say(fmt::format("QMP socket {}: longer than a unix socket address holds ({} bytes)", socket,
                    base::kMaxUnixSocketPath));
  // The hook and the backup directory matter only when a backup configuration is set.
  if (!def.backupConfig.empty()) {
    if (auto hook = base::LookPath("backup"); !hook) say(hook.error().Text());
    if (!def.backupDir.empty() && !isDir(def.backupDir)) {
      say("backup-dir " + def.backupDir + ": no such directory");
    } else if (!def.backupDir.empty() && !def.runAs.empty()) {
      // QEMU writes the backups, as the run-as user.
      auto writable = base::UserCanWriteDir(def.runAs, def.backupDir);
      // There are two ways to fail: the answer is no, or the question could not be answered. The
      // second is reported only when the user exists, because an unknown run-as user already has
      // its line from the lookup above.
      if (writable && !*writable)
        say(fmt::format("backup-dir {}: not writable by the run-as user {}", def.backupDir, def.runAs));
      else if (!writable && base::LookupUser(def.runAs))
        say(writable.error().Text());
    }
  }
  // A launcher that runs the guest now, or what an earlier one left that a start would refuse over.
  if (auto holder = host::GuestLock::Holder(rundir))
    say(fmt::format("vm: guest {} is run by another launcher (pid {})", name, *holder));
  else
    for (auto& problem : host::CheckTakeOver(name, def.runAs)) say(std::move(problem));
  return problems;
}

}  // namespace vmkiln::cli
