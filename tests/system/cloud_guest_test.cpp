// The launcher's real job end to end: the Debian cloud guest of scripts/build-cloud-guest.sh booted
// by the built vmkiln with a cloud-init seed, two NICs on a bridge served by a real dnsmasq (DHCP
// and DNS from vmkiln's hosts files), a live backup through a "backup" hook and a recording
// health-check endpoint, and a graceful power-down. Every check looks from the outside: ping, the
// lease file, DNS queries, the guest's serial console, the hook's copy, the pings, the host's
// interfaces and files.

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "definition/names.h"
#include "support/child.h"
#include "support/http_recorder.h"
#include "support/netns.h"
#include "system/launcher.h"

namespace vmkiln::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
namespace fs = std::filesystem;

// Booting the cloud guest under TCG to cloud-init's final stage takes about a minute on an idle
// machine, several on a loaded one.
constexpr std::chrono::seconds kCloudBootDeadline{600};

constexpr const char* kBridgeAddress = "192.0.2.1";
constexpr const char* kStaticAddress = "192.0.2.10";
constexpr const char* kStaticMac = "52:54:00:e2:e0:01";
constexpr const char* kDhcpMac = "52:54:00:e2:e0:02";
constexpr const char* kKey = "e2e-0c1d-secret";

// The cloud guest's kernel, initramfs and root image (built once into the cache, reused after).
const std::string& cloudGuest() {
  static const std::string dir = [] {
    std::string out = "/tmp/vmkiln-cloud-guest";
    std::string log;
    int rc = test::Run({"bash", std::string(VMKILN_SOURCE_DIR) + "/scripts/build-cloud-guest.sh", out}, &log);
    EXPECT_EQ(rc, 0) << log;
    return out;
  }();
  return dir;
}

// dnsmasq on the bridge: DHCP in a range of the bridge's subnet and DNS on the bridge's address,
// answering names from the hosts directory only. It dies with the test process.
class Dnsmasq {
 public:
  Dnsmasq(const Scratch& s) : pidfile(s.Path("dnsmasq.pid")), leaseFile(s.Path("dnsmasq.leases")), logFile(s.Path("dnsmasq.log")) {
    std::vector<std::string> args = {"/usr/sbin/dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--interface=" + s.bridge,
                                     "--listen-address=" + std::string(kBridgeAddress),
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--hostsdir=" + s.Hosts(),
                                     "--dhcp-range=192.0.2.100,192.0.2.199,255.255.255.0,1h",
                                     "--dhcp-leasefile=" + leaseFile,
                                     "--pid-file=" + pidfile,
                                     "--log-facility=" + logFile,
                                     "--log-queries",
                                     "--log-dhcp",
                                     "--user=root"};
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = ::open((logFile + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Dnsmasq() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
  // Up once it has written its pid file.
  bool up() const { return WaitPidfile(pidfile, 30s) == pid; }
  const std::string& leases() const { return leaseFile; }
  const std::string& log() const { return logFile; }

 private:
  std::string pidfile, leaseFile, logFile;
  pid_t pid = -1;
};

// Asks until `want` holds, up to `deadline`.
template <class Pred>
bool eventually(Pred want, std::chrono::seconds deadline = 120s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!want()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1s);
  }
  return true;
}

// The address dnsmasq leased to `mac`, from its lease file ("" when none).
std::string leasedAddress(const std::string& leases, const std::string& mac) {
  std::istringstream in(ReadFile(leases));
  std::string found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string expiry, m, addr;
    if (fields >> expiry >> m >> addr && m == mac) found = addr;
  }
  return found;
}

// The end of a file, for failure messages (the scratch directory goes with the test).
std::string tail(const std::string& file) {
  std::string text = ReadFile(file);
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// A QEMU left behind by a failed test is killed when the test ends.
struct KillOnExit {
  pid_t pid = -1;
  ~KillOnExit() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

// The hook checks and keeps the copy it is handed; its output goes to the success ping.
const char* const kHook = R"HOOK(#!/bin/sh
set -e
echo "vmkiln-e2e hook: $1 $2 $3 quiesced=$BACKUP_QUIESCED"
qemu-img check "$BACKUP_CD/$3"
cp "$BACKUP_CD/$3" DIR/copies/$2.qcow2
)HOOK";

// A shell script as user-data: the line shows on the serial console with the guest's host name.
// It also serves the test's commands on the second serial port, one a line, each answered with
// one line ("stop-agent": the guest agent is stopped).
const char* const kUserData = R"UD(#!/bin/sh
systemd-run --unit=vmkiln-e2e-commands sh -c '
  exec 3<>/dev/ttyS1
  stty raw -echo clocal <&3
  while read -r command <&3; do
    case "$command" in
      stop-agent) systemctl stop qemu-guest-agent && echo "done stop-agent" >&3 || echo "fail stop-agent" >&3 ;;
      *) echo "fail unknown" >&3 ;;
    esac
  done'
echo "vmkiln-e2e: user-data ran as $(hostname)" > /dev/ttyS0
)UD";

// A cloud-config as vendor-data, run early in the boot.
const char* const kVendorData = R"VD(#cloud-config
bootcmd:
  - 'echo "vmkiln-e2e: vendor-data ran" > /dev/ttyS0'
)VD";

TEST(CloudGuest, BootsConfiguredByCloudInitIsBackedUpAndPowersDown) {
  const std::string guest = cloudGuest();
  ASSERT_TRUE(fs::exists(guest + "/root.qcow2")) << "no cloud guest in " << guest;

  HttpRecorder http;
  Scratch s;
  Ip({"addr", "add", std::string(kBridgeAddress) + "/24", "dev", s.bridge});
  Dnsmasq dns(s);
  ASSERT_TRUE(dns.up()) << ReadFile(dns.log() + ".out") << ReadFile(dns.log());

  // The root disk is an overlay on the shared image; the data disk holds a pattern to back up.
  std::string out;
  ASSERT_EQ(test::Run({"qemu-img", "create", "-q", "-f", "qcow2", "-b", guest + "/root.qcow2", "-F", "qcow2",
                       s.Path("root.qcow2")},
                      &out),
            0)
      << out;
  ASSERT_NO_FATAL_FAILURE(s.MakeDisk("data.qcow2", 1));
  fs::create_directories(s.Path("backups"));
  fs::permissions(s.Path("backups"), fs::perms::all);  // QEMU writes there as nobody
  fs::create_directories(s.Path("copies"));
  s.WriteProgram("backup", kHook);
  std::ofstream(s.Path("user-data")) << kUserData;
  std::ofstream(s.Path("vendor-data")) << kVendorData;

  s.WriteDefinition(std::string(R"(
enable-kvm: false
ram: 1G
shutdown-timeout: 180
guest-agent: true
guest-agent-timeout: 30
drives:
  - {file: root.qcow2, format: qcow2}
  - {file: data.qcow2, format: qcow2, backup: true}
nics:
  - tap: {bridge: BRIDGE, mac-address: ")") + kStaticMac + R"("}
    network:
      addresses: [)" + kStaticAddress + R"(/24]
      routes: [{to: 198.51.100.0/24, via: 192.0.2.254}]
      nameservers: {search: [e2e.test], addresses: [)" + kBridgeAddress + R"(]}
  - tap: {bridge: BRIDGE, mac-address: ")" + kDhcpMac + R"("}
dnsmasq-hostsdir: hosts
cloud-init:
  user-data: user-data
  vendor-data: vendor-data
backup-dir: DIR/backups
backup-config: backup.conf
healthchecks-ping-url: )" + http.Url(std::string("/") + kKey) + R"(
additional-args: [-kernel, )" + guest + "/vmlinuz, -initrd, " + guest + R"(/initrd.img,
                  -append, "root=LABEL=vmkiln-root console=ttyS0",
                  -serial, "file:DIR/console.log", -serial, "unix:DIR/cmd.sock,server=on,wait=off",
                  -pidfile, DIR/qemu.pid]
)");

  Guest vmkiln(s, {.env = {{"PATH", PathWith(s.Bin())}}, .running = false});
  ASSERT_TRUE(vmkiln.Up());
  KillOnExit leftover{vmkiln.qemu};
  const std::string console = s.Path("console.log");

  // cloud-init ran the seed's vendor-data and user-data; the guest is named after the definition.
  ASSERT_TRUE(WaitFileContains(console, "vmkiln-e2e: user-data ran as " + s.name, 1, kCloudBootDeadline))
      << "the user-data line did not show; the console ends with:\n" << tail(console);
  EXPECT_TRUE(WaitFileContains(console, "vmkiln-e2e: vendor-data ran", 1, 1s)) << tail(console);
  ASSERT_TRUE(WaitFileContains(console, " finished at ", 1, 120s)) << "cloud-init did not finish:\n" << tail(console);

  // Host side while it runs: two tap devices, one hosts file per NIC.
  EXPECT_EQ(Qtaps().size(), 2u);
  EXPECT_THAT(Entries(s.Hosts()), ElementsAre(s.name + "-1", s.name + "-2"));

  // The static address answers.
  EXPECT_TRUE(eventually([&] { return test::Run({"ping", "-c1", "-W2", kStaticAddress}, &out) == 0; })) << out;
  // The second NIC got its address from dnsmasq, and answers on it.
  std::string leased;
  EXPECT_TRUE(eventually([&] { return !(leased = leasedAddress(dns.leases(), kDhcpMac)).empty(); }))
      << "no lease for " << kDhcpMac << ":\n" << ReadFile(dns.leases());
  if (!leased.empty()) {
    EXPECT_TRUE(eventually([&] { return test::Run({"ping", "-c1", "-W2", leased}, &out) == 0; })) << out;
  }
  // dnsmasq answers the VM's name with its static address, from the hosts file vmkiln wrote.
  EXPECT_TRUE(eventually([&] {
    return test::Run({"dig", std::string("@") + kBridgeAddress, s.name, "+short", "+time=2", "+tries=1"}, &out) == 0 &&
           out == std::string(kStaticAddress) + "\n";
  })) << "dig answered: " << out << "\n" << ReadFile(dns.log());

  // The guest agent runs: --status shows it and the guest's addresses as the agent tells them.
  const auto status = [&] {
    (void)vmkiln.Notes();  // read as a service manager would, so that the socket never fills up
    Child c(VMKILN_BINARY, {"--status", s.name});
    (void)c.Finish();
    return c.Output();
  };
  EXPECT_TRUE(eventually([&] { return status().find("\nguest agent: running, filesystems thawed, addresses ") != std::string::npos; }))
      << status();
  EXPECT_THAT(status(), HasSubstr(" " + std::string(kStaticAddress) + "/24"));

  // A live backup: the guest's file systems frozen for the copy's instant and thawed right after;
  // the hook gets a clean qcow2 copy of the marked drive, and the success ping carries its output.
  vmkiln.Signal(SIGUSR1);
  ASSERT_TRUE(http.WaitFor(2, 600s));
  const std::string name = definition::BackupName(s.name, 1);
  const auto hookArgs = definition::BackupHookArgs(s.Path("backup.conf"), name);
  EXPECT_THAT(http.RequestLines(), ElementsAre(std::string("HEAD /") + kKey + "/start", std::string("POST /") + kKey));
  const std::string body = http.Requests().at(1).body;
  EXPECT_THAT(body, HasSubstr("vmkiln-e2e hook: " + hookArgs[0] + " " + hookArgs[1] + " " + hookArgs[2] +
                                  " quiesced=1\n"));
  EXPECT_THAT(body, HasSubstr("No errors were found on the image."));
  EXPECT_EQ(test::Run({"qemu-img", "check", "-q", s.Path("copies/" + name + ".qcow2")}, &out), 0) << out;
  EXPECT_EQ(test::Run({"qemu-img", "compare", "-U", "-q", s.Path("data.qcow2"), s.Path("copies/" + name + ".qcow2")},
                      &out),
            0)
      << out;
  EXPECT_THAT(Entries(s.Path("backups")), IsEmpty());
  EXPECT_THAT(status(), HasSubstr(" ok (full, quiesced)\n"));
  EXPECT_THAT(status(), HasSubstr("\nguest agent: running, filesystems thawed, "));

  // With the agent stopped in the guest, its port closes: the next backup is crash-consistent, and
  // a warning line says so.
  GuestCommands commands(s.Path("cmd.sock"));
  ASSERT_TRUE(commands.Ready());
  EXPECT_EQ(commands.Run("stop-agent", 120s), "done stop-agent");
  EXPECT_TRUE(eventually([&] { return status().find("\nguest agent: not running in the guest") != std::string::npos; }))
      << status();
  vmkiln.Signal(SIGUSR1);
  ASSERT_TRUE(http.WaitFor(4, 600s));
  EXPECT_THAT(http.Requests().at(3).body, HasSubstr(" quiesced=0\n"));
  const std::string crash =
      "warning: vm: backup: the guest agent is not running in the guest (its port is closed): the copies are "
      "crash-consistent\n";
  EXPECT_TRUE(vmkiln.WaitErr(crash));
  EXPECT_THAT(status(), HasSubstr(" ok (full)\n"));

  // SIGTERM: the guest powers itself down, the launcher ends with 143 and nothing is left.
  vmkiln.Signal(SIGTERM);
  EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
  EXPECT_EQ(vmkiln.err, crash);
  EXPECT_THAT(tail(console), HasSubstr("reboot: Power down"));
  ExpectReleased(s, vmkiln.qemu);
  leftover.pid = -1;
}

}  // namespace
}  // namespace vmkiln::test
