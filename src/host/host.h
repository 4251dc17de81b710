#pragma once
// Host: the one owner of what exists on the host for a guest: its run directory and QMP socket
// path, the guest's lock and record, and its resources (a tap device per NIC, the dnsmasq hosts
// files, the private temporary directory with the seed image in it), kept as one list of owners
// (resource.h). Preparation, rollback and release live here together.
//
// What each way out does:
//   run directory         stays, whatever happens
//   resources             rollback (a failed preparation): each given back, the hosts files too (a
//                         guest that never started is not for dnsmasq to resolve); release (the
//                         end of the guest): each given back, failures reported
//   record and lock file  removed once nothing is left; otherwise the record names what is left,
//                         for the next launcher of the guest to reclaim (entries of kinds this
//                         version does not know count as left: they stay for one that does)
//   QMP socket            removed before QEMU starts and once it has ended
//   control socket        made by the launcher's life (vm); one a killed launcher left is removed
//                         by the preparation, this launcher's own with the lock file

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "definition/definition.h"
#include "host/lock.h"
#include "host/record.h"
#include "host/resource.h"

namespace vmkiln::host {

class TapDevice;
class TempDirectory;

class Host {
 public:
  // Where things are, for a guest whose host side was made elsewhere (or not at all).
  struct Paths {
    std::string rundir;
    std::string qmpsocket;
    std::string agentsocket;  // the guest agent's channel, which QEMU serves when asked to
    std::string consolein, consoleout;  // the FIFOs of the guest's console, which the launcher makes
    std::string control;   // the launcher's control socket
    std::string hostsdir;  // resolved dnsmasq-hostsdir, absolute; empty when not set
  };

  Host() = default;  // nothing on the host
  // Takes over what exists already: `resources` in the order made, a TapDevice for each NIC among
  // them in NIC order.
  Host(std::string name, Paths paths, std::vector<std::unique_ptr<Resource>> resources, std::string seedImage,
       Duration shutdownTimeout);
  Host(Host&&) = default;
  Host& operator=(Host&&) = default;

  // Prepares the host for the guest `name` defined in `file`: run directory (run_directory.h), the
  // guest's lock (a second launcher of the guest is refused), what a killed launcher of the guest
  // left behind (reclaimed with a warning line per item, what could not be removed kept in this
  // launcher's record; refused while a QEMU of the guest still runs, the recorded one or any other
  // that runs as the run-as user and whose command line names the guest and holds its QMP socket (a
  // process that matches only partly is a warning line); a record that cannot be read is set aside with
  // a warning), per NIC its tap device and then its hosts file, the temporary directory, the seed
  // image. Each resource is recorded in the run directory before or as it is made, every path in
  // the record absolute (a relative hosts directory or TMPDIR taken from the working directory). A
  // failure after the first resource rolls back and returns the error. `stop` (a signal to end the
  // launcher) is asked between the steps and cuts the seed image's build short; once asked, the
  // preparation rolls back and returns a cancelled error (base::Cancelled), unless a step failed by
  // itself: its error then.
  static base::Result<Host> Prepare(const std::string& name, const std::string& file,
                                    const definition::Definition& def, base::Cancellation* stop = nullptr);

  // Right before QEMU is started: removes a socket left at the QMP socket's path (so that the
  // connection can only reach the QEMU about to start) and records that a QEMU is being started,
  // so that a launcher killed before RecordQemu leaves a record that says so.
  base::Status RecordQemuStart();
  // Records QEMU's process, so that a later launcher never runs beside a QEMU this one left. A
  // failure to write the record is the caller's to end the start over: QEMU must not run unrecorded.
  base::Status RecordQemu(pid_t pid);

  // Gives every resource back (the tap devices waiting up to the shutdown timeout while they are
  // held), all at once; then removes the record, or, when something could not be given back, keeps
  // a record of what is left for the next launcher to reclaim; the control socket and the lock file
  // go either way. Each failure is one "error: " line on standard error, in the order the resources
  // were made; the release goes on. Repeating it does nothing visible.
  void Release();

  const Paths& Where() const { return paths; }
  // The temporary directory; empty when there is none.
  const std::string& Tmpdir() const;
  const std::string& SeedImage() const { return seedImage; }
  // The tap device name of each NIC; none where no device exists.
  std::vector<std::optional<std::string>> TapNames() const;

 private:
  // Makes `resource` one of the host's; it is recorded from the first time its maker records it.
  template <class R>
  R& add();
  // Finds the tap devices and the temporary directory among the resources.
  void index();
  // Undoes a failed preparation: every resource is given back.
  void rollback();
  // At the end of the launcher's hold: keeps the record of what is left, or removes it when nothing
  // is; removes QEMU's socket once QEMU has ended, then the control socket and the lock file.
  void settleRecord();
  // What an earlier launcher left and could not be removed, then the resources, as one list.
  std::vector<Resource*> owners() const;
  base::Status saveRecord();

  std::string name;
  Paths paths;
  std::vector<std::unique_ptr<Resource>> resources;
  // What an earlier launcher of the guest left and its reclaim could not remove: recorded and given
  // back (tried again) at the release like the resources.
  std::vector<std::unique_ptr<Resource>> leftovers;
  // The entries of an earlier launcher's record under keys that name no kind this version knows
  // (a newer version wrote them): kept in the record, so that the record stays for a version that
  // can reclaim what they name.
  std::map<std::string, std::vector<nlohmann::json>> unknownKinds;
  std::vector<const TapDevice*> taps;  // one per NIC, among `resources`
  const TempDirectory* tmpdir = nullptr;
  std::string seedImage;
  Duration shutdownTimeout{0};
  GuestLock lock;
  bool recording = false;  // a record is kept in the run directory
  pid_t launcher = 0;
  std::optional<RecordedProcess> qemu;
  bool qemuStarting = false;  // between RecordQemuStart and RecordQemu
};

// What would make a start of the guest `name` refuse over what an earlier launcher left, found
// without changing anything, one line each: a run directory it would refuse, a record it could not
// read (and would set aside), a QEMU of the guest that still runs (with its pid and what to do), as
// QEMU runs as the run-as user `runAs`; a process that matches only partly is a warning line, as at
// a start. Meant for when no launcher runs the guest: its own QEMU runs, rightly.
std::vector<std::string> CheckTakeOver(const std::string& name, const std::string& runAs);

// The uid QEMU runs as with the run-as user `runAs`: root's without one; none when the user is
// unknown (then a QEMU of any user may be the guest's).
std::optional<uid_t> QemuUser(const std::string& runAs);

// The pid of a QEMU of the guest `name` that runs, found as a start looks for one before it runs
// its own (the record's QEMU, or, while a record is left, any QEMU of any user whose command line
// names the guest and holds its QMP socket); none when none runs. It asks no launcher: a launcher's own QEMU is found
// too. `left` is the guest's record as LoadRecord gives it.
std::optional<pid_t> QemuOf(const std::string& name, const base::Result<std::optional<HostRecord>>& left);

}  // namespace vmkiln::host
