// Host preparation of a loaded definition, its rollback, and the release that gives everything
// back when the guest has ended.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/log.h"
#include "base/paths.h"
#include "vm/utils.h"
#include "vm/vm.h"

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

// A new directory "vmkiln" + random digits, mode 0700, in TMPDIR (or /tmp).
base::Result<std::string> makeTempDir() {
  const char* env = std::getenv("TMPDIR");
  std::string root = env && *env ? env : "/tmp";
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string dir = paths::Join({root, "vmkiln" + std::to_string(rng() % 4294967296u)});
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return base::Fail(base::SysError("mkdir", dir));
  }
  return base::Fail(base::Error::Sys("mkdir", paths::Join({root, "vmkiln*"}), EEXIST));
}

void removeAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

base::Status VirtualMachine::prepare() {
  rundir = paths::Join({"/run", "vmkiln", name});
  if (auto r = mkdirAll(rundir); !r) return r;
  qmpsocket = paths::Join({rundir, "qmp.sock"});
  if (!DnsmasqHostsdir.empty())
    hostsdir = paths::RelativeToFile(file, DnsmasqHostsdir);

  // From the first tap device on, a failure undoes what was made.
  bool armed = true;
  struct Rollback {
    VirtualMachine& vm;
    bool& armed;
    ~Rollback() {
      if (armed) vm.rollback();
    }
  } guard{*this, armed};

  for (size_t i = 0; i < NICs.size(); ++i) {
    if (auto r = NICs[i].create(RunAs); !r) return r;
    if (!hostsdir.empty()) {
      if (auto r = NICs[i].dnsmasqHosts(hostsdir, name, static_cast<int64_t>(i) + 1); !r) return r;
    }
  }

  auto dir = makeTempDir();
  if (!dir) return base::Fail(dir.error());
  tmpdir = *dir;

  if (CloudInit) {
    auto iso = cloudInitCreate();
    if (!iso) return base::Fail(iso.error());
    ciiso = *iso;
  }

  armed = false;
  return {};
}

void VirtualMachine::rollback() {
  for (auto& nic : NICs) (void)nic.destroy(durationSeconds(ShutdownTimeout));
  if (!tmpdir.empty()) removeAll(tmpdir);
}

void VirtualMachine::release() {
  for (size_t i = 0; i < NICs.size(); ++i) {
    if (auto r = NICs[i].destroy(durationSeconds(ShutdownTimeout)); !r) base::log::PrintError(r.error().Text());
    if (!hostsdir.empty()) {
      if (auto r = NICs[i].dnsmasqClose(hostsdir, name, static_cast<int64_t>(i) + 1); !r)
        base::log::PrintError(r.error().Text());
    }
  }
  if (!tmpdir.empty()) {
    removeAll(tmpdir);
    tmpdir.clear();
  }
}

base::Result<std::string> VirtualMachine::cloudInitCreate() {
  // The seed image builder is not part of this build yet; refuse rather than boot a guest
  // without the seed its definition asks for.
  return base::Fail("vm: cloud-init: seed images are not supported by this build");
}

base::Result<std::unique_ptr<VirtualMachine>> New(const std::string& file) {
  auto vm = loadDefinition(file);
  if (!vm) return vm;
  if (auto r = (*vm)->prepare(); !r) return base::Fail(r.error());
  return vm;
}

}  // namespace vmkiln::vm
