#pragma once
// VirtualMachine: one guest, its definition and everything that exists on the host for it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/channel.h"
#include "base/event.h"
#include "base/signals.h"
#include "vm/drive.h"
#include "vm/nic.h"

namespace vmkiln::qmp {
class QMP;
}
namespace vmkiln::base {
class Process;
}

namespace vmkiln::vm {

struct CloudInitRecord {
  std::string InstanceId;
  std::string VendorData;
  std::string UserData;
};

class VirtualMachine {
 public:
  VirtualMachine(std::string name, std::string file);
  ~VirtualMachine();
  VirtualMachine(const VirtualMachine&) = delete;
  VirtualMachine& operator=(const VirtualMachine&) = delete;

  const std::string& Name() const { return name; }

  // Starts QEMU and blocks until it has ended. Called once, by the entry point.
  base::Status Run();
  // The graceful shutdown and release; the closer the entry point registers for clean-up.
  base::Status Close();
  // Resets the guest through QMP.
  base::Status Reset();

  // The QEMU argument list (everything after the program name).
  base::Result<std::vector<std::string>> qemuArgs() const;

  // Prepares the host for the loaded definition: run directory, QMP socket path, tap devices and
  // hosts files, temporary directory and seed image. On failure the tap devices and the
  // temporary directory are gone again.
  base::Status prepare();
  // Gives the host resources back; failures are reported as "error: ..." lines.
  void release();
  // Builds the cloud-init seed image in tmpdir; returns its path.
  base::Result<std::string> cloudInitCreate();

  // Runtime state; no definition key sets these.
  std::string name;
  std::string file;
  std::string rundir;
  std::string tmpdir;
  std::string ciiso;
  std::string qmpsocket;
  std::shared_ptr<qmp::QMP> qmp;
  std::shared_ptr<base::Process> cmd;
  base::Event exit;
  std::string hostsdir;

  // The definition.
  std::string SystemTarget = "x86_64";
  std::string MachineType;
  std::string RunAs = "nobody";
  bool EnableKVM = true;
  int64_t QMPTimeout = 10;
  int64_t ShutdownTimeout = 60;
  std::string BackupDir;
  std::string BackupConfig;
  int64_t BackupTimeout = 0;
  std::map<std::string, std::string> Boot;
  std::vector<Drive> Drives;
  std::vector<NIC> NICs;
  std::string CPUModel;
  int64_t CPUs = 0;
  std::string RAM;
  std::string VNCDisplay;
  std::optional<CloudInitRecord> CloudInit;
  std::string DnsmasqHostsdir;
  std::string HealthchecksPingUrl;
  std::vector<std::string> AdditionalArgs;

 private:
  void rollback();
  void controlLoop();

  // Guards cmd, qmp and closing between Run and Close.
  std::mutex mu;
  bool closing = false;
  // SIGHUP for the control loop; subscribed from QEMU's start until the process ends.
  std::unique_ptr<base::signals::Subscription> resetSig;
  // The warnings channel: background errors for the printer task.
  std::shared_ptr<base::Channel<base::Error>> warnings;
};

// Loads the definition at `file` (as the command line gave it) and prepares the host for it.
base::Result<std::unique_ptr<VirtualMachine>> New(const std::string& file);

// Loads and validates the definition only: name, strict decoding, defaults, cross-key rule.
base::Result<std::unique_ptr<VirtualMachine>> loadDefinition(const std::string& file);

// Decodes the definition text `yaml` into `vm` (defaults already in place).
base::Status decodeDefinition(std::string_view yaml, VirtualMachine& vm);

}  // namespace vmkiln::vm
