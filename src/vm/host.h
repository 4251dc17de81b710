#pragma once
// Host: the one owner of what exists on the host for a guest: its run directory and QMP socket
// path, a tap device per NIC, the dnsmasq hosts files, the private temporary directory and the
// seed image inside it. Preparation, rollback and release live here together.
//
// What each way out removes:
//   resource              rollback (failed preparation)   release (end of the guest)
//   run directory         stays                           stays
//   tap devices           deleted                         deleted, failures reported
//   hosts files           stay (go when a signal stopped   removed, failures reported
//                         the preparation)
//   temporary directory   removed                         removed

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/temp_dir.h"
#include "vm/definition.h"
#include "vm/host_record.h"
#include "vm/nic.h"

namespace vmkiln::vm {

class Host {
 public:
  // Where things are, for a guest whose host side was made elsewhere (or not at all).
  struct Paths {
    std::string rundir;
    std::string qmpsocket;
    std::string hostsdir;  // resolved dnsmasq-hostsdir; empty when not set
  };

  Host() = default;  // nothing on the host
  // Takes over what exists already: `taps` holds one device owner per NIC.
  Host(std::string name, Paths paths, std::vector<TapDevice> taps, base::TempDir tmpdir, std::string ciiso,
       std::chrono::nanoseconds shutdownTimeout);
  Host(Host&&) = default;
  Host& operator=(Host&&) = default;

  // Asked between the steps of the preparation: true stops it (a signal to end the launcher came).
  using Interrupted = std::function<bool()>;

  // Prepares the host for the guest `name` defined in `file`: run directory, the guest's lock (a
  // second launcher of the guest is refused), what a killed launcher of the guest left behind
  // (reclaimed with a warning line per item, or refused while its QEMU still runs), socket path,
  // hosts directory, per NIC its tap device and then its hosts file, the temporary directory, the
  // seed image. Each thing made is recorded in the run directory before or as it is made. A
  // failure (or `interrupted`) after the first tap device rolls back and returns the error.
  static base::Result<Host> Prepare(const std::string& name, const std::string& file, const Definition& def,
                                    const Interrupted& interrupted = nullptr);

  // Records QEMU's process, so that a later launcher never runs beside a QEMU this one left.
  base::Status RecordQemu(pid_t pid);

  // Gives everything back but the run directory: per NIC its tap device (waiting up to the shutdown
  // timeout while it is held) and its hosts file, then the temporary directory; then the record and
  // the lock file, or, when something could not be given back, a record of what is left for the
  // next launcher to reclaim. Each failure is one "error: " line on standard error; the release goes
  // on. Repeating it does nothing visible.
  void Release();

  const Paths& Where() const { return paths; }
  const std::string& Tmpdir() const { return tmpdir.Path(); }
  const std::string& SeedImage() const { return ciiso; }
  // The tap device name of each NIC; none where no device exists.
  std::vector<std::optional<std::string>> TapNames() const;

 private:
  // Undoes a failed preparation: tap devices and the temporary directory; hosts files too when asked.
  void rollback(bool withHostsFiles);
  // Keeps the record in step with what is left; removes it (and the lock file) when nothing is.
  void settleRecord();
  base::Status saveRecord();

  std::string name;
  Paths paths;
  std::vector<TapDevice> taps;
  base::TempDir tmpdir;
  std::string ciiso;
  std::chrono::nanoseconds shutdownTimeout{0};
  GuestLock lock;
  bool recording = false;  // a record is kept in the run directory
  HostRecord record;
};

// The run directory of the VM `name`: /run/vmkiln/NAME.
std::string RunDir(const std::string& name);

}  // namespace vmkiln::vm
