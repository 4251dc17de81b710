// The benchmark suite behind scripts/bench.sh: every comparison of the launcher against the
// plainest way of doing the same job, the two sides run interleaved (A, B, A, B, ...) in one
// process, then one table of medians, 90th percentiles and the ratio of the medians.
//
//   bench_suite GUEST_DIR        (root; GUEST_DIR from scripts/build-tiny-guest.sh)
//
// The suite moves itself into private network and mount namespaces first: its bridge, the tap
// devices and /run/vmkiln (a tmpfs there) never touch the host's. Rounds and sizes come from the
// environment (defaults in brackets):
//   BENCH_ROUNDS [20]         1  exec -> QMP answers
//   BENCH_BOOT_ROUNDS [5]     2  SIGTERM -> exit and 5 memory, each round boots the tiny guest twice
//   BENCH_MICRO_ROUNDS [100]  3, 4 tap devices and 6 seed image
//   BENCH_BACKUP_ROUNDS [3]   7  backup; BENCH_BACKUP_MIB [1024] is the disk's size
//   BENCH_SCALE [16], BENCH_SCALE_ROUNDS [2]   8  launchers at once
//   BENCH_INCREMENTAL_ROUNDS [5]   10  incremental backup; BENCH_INCREMENTAL_MIB [4096] the disk's size
//   BENCH_CONSOLE_ROUNDS [3]   11  console; BENCH_CONSOLE_SECONDS [10] how long the guest writes
//   BENCH_ONLY                a comma-separated list of metric numbers to run (default: all)

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/temp_dir.h"
#include "bench_support.h"
#include "genisoimage/genisoimage.h"
#include "netdev/netdev.h"

using namespace vmkiln;
using namespace vmkiln::bench;

namespace {

// Where everything of one run lives.
struct Bench {
  std::string bin;     // the build directory: vmkiln, bench_qmp_holder
  std::string guest;   // the tiny guest's kernel and initrd
  // The common prefix of the run's scratch paths. It is also the mark by which qemusOf recognises
  // this run's QEMU processes, so a definition must name something in this directory on QEMU's
  // command line.
  std::string dir;     // the scratch directory (also TMPDIR's parent)
  const std::string bridge = "vkbr0";
  Table table;
  // An entry here makes main return 1 and keep the scratch directory with its logs; while the list
  // is empty, the directory is removed at the end.
  std::vector<std::string> problems;  // anything left behind, reported after the table

  std::string path(const std::string& rel) const { return dir + "/" + rel; }
  std::string vmkiln() const { return bin + "/vmkiln"; }
  std::string log() const { return path("run.log"); }

  // Writes DIR/NAME.yml with DIR, BRIDGE, GUEST replaced; returns its path.
  std::string definition(const std::string& name, std::string text) const {
    // The placeholders are replaced as plain text, so a template cannot use these capital words in
    // another sense. Placeholders of a single metric, such as NAME or MAC, must be gone before the
    // text arrives here.
    ReplaceAll(text, "DIR", dir);
    ReplaceAll(text, "BRIDGE", bridge);
    ReplaceAll(text, "GUEST", guest);
    // The definition lands in the scratch directory beside the disks and the hosts directory,
    // which the templates name without a path.
    const std::string file = path(name + ".yml");
    WriteFile(file, text);
    return file;
  }
  // A 16 MiB empty image, for the metrics in which the disk's contents play no part. The backup
  // metrics write their own disks.
  void disk(const std::string& rel) const { Run({"qemu-img", "create", "-q", "-f", "qcow2", path(rel), "16M"}, log()); }
};

// An unset or empty BENCH_ONLY selects everything. Whole items are compared as numbers, so "10"
// selects 10 and not 1; an item that is no number becomes 0, which is no metric. Metrics measured
// by one function (2 with 5, 3 with 4) run together when either is named.
bool wanted(int metric) {
  const char* only = std::getenv("BENCH_ONLY");
  if (!only || !*only) return true;
  std::stringstream in(only);
  for (std::string item; std::getline(in, item, ',');)
    if (std::atoi(item.c_str()) == metric) return true;
  return false;
}

// Goes to stderr, so that stdout carries nothing but the report and can be redirected on its own.
void progress(const std::string& what) { std::fprintf(stderr, "bench: %s\n", what.c_str()); }

void enterPrivateNamespaces() {
  if (::geteuid() != 0) Die("needs root (network namespaces, tap devices); run scripts/bench.sh as root");
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) Die(std::string("unshare: ") + std::strerror(errno));
  // A new mount namespace starts with the propagation settings of the old one. Where / is shared,
  // the mounts below would appear on the host too; making the whole tree private first prevents
  // that.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("mount --make-rprivate /");
  ::umount2("/sys", MNT_DETACH);
  // A sysfs mount shows the network devices of the namespace it was mounted in. The inherited one
  // would list the host's devices, and leftovers would then look for forgotten taps in the wrong
  // /sys/class/net.
  if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) Die("mount sysfs");
  // The launchers' run directories go to a tmpfs of this namespace, not to the host's /run.
  ::mkdir("/run/vmkiln", 0755);
  // The result of the mkdir is ignored because the directory may exist already. If it could not be
  // made, this mount fails and ends the run.
  if (::mount("tmpfs", "/run/vmkiln", "tmpfs", 0, "mode=0755") != 0) Die("mount tmpfs on /run/vmkiln");
  // The console's logs too.
  ::mkdir("/var/log/vmkiln", 0755);
  if (::mount("tmpfs", "/var/log/vmkiln", "tmpfs", 0, "mode=0755") != 0) Die("mount tmpfs on /var/log/vmkiln");
  Run({"ip", "link", "set", "lo", "up"});
}

// A tap device made the way an administrator would, owned like the launcher's, in the bridge, up.
void ipTap(const Bench& b, const std::string& name) {
  // A tuntap device made by ip is persistent: it outlives the QEMU that uses it, so one device
  // serves many rounds and the caller has to delete it. The names given to it begin with vkb, not
  // qtap, so leftovers does not take the suite's own devices for forgotten ones.
  Run({"ip", "tuntap", "add", "dev", name, "mode", "tap", "user", "nobody", "group", "kvm"});
  Run({"ip", "link", "set", name, "master", b.bridge});
  Run({"ip", "link", "set", name, "up"});
}

// QEMU's command line as a launcher ran it, on the tap device `tap` instead of the launcher's.
std::vector<std::string> directCommand(pid_t qemu, const std::string& tap) {
  // The command line comes from the running process, so this has to be called before the launcher
  // is stopped; afterwards there is nothing left to read.
  auto argv = CmdlineOf(qemu);
  if (argv.empty()) Die("no command line of QEMU " + std::to_string(qemu));
  for (auto& a : argv)
    if (auto at = a.find("ifname="); at != std::string::npos) {
      // The value begins 7 characters after the match, the length of "ifname=". In
      // "tap,id=n0,ifname=qtap5,script=no" the match is at 10 and the comma at 22, so 22 - 10 - 7
      // = 5 characters from 17 on are replaced. Without a comma the value runs to the end. Each
      // matching argument gets the same name, so the definitions here have a single NIC.
      auto end = a.find(',', at);
      a.replace(at + 7, (end == std::string::npos ? a.size() : end) - at - 7, tap);
    }
  return argv;
}

// Sends SIGTERM and waits for the launcher's end; dies unless it ends as SIGTERM makes it end.
void stopLauncher(const Bench& b, const std::shared_ptr<base::Process>& p) {
  (void)p->Kill(SIGTERM);
  // Waiting also reaps the process. The signal before it may find a launcher that has already
  // ended, as in shutdownMetric; the exit status is still there to be collected and checked.
  auto st = p->Wait();
  // 143 is 128 + 15, the shell's convention for an end by SIGTERM, but as an ordinary exit code. A
  // launcher that the signal itself killed has st->signaled set and counts as a failure, since it
  // did not go through its own shutdown.
  if (!st || st->signaled || st->code != 143)
    Die("the launcher ended with " + (st ? st->Text() : st.error().Text()) + "; see " + b.log());
}

// The condition is tested before the limit, so it is tried at least once. It may call Die itself,
// which callers use to stop at once when the process they wait for has ended instead of sitting
// out the whole limit.
void waitUntil(const std::function<bool()>& done, std::chrono::seconds limit, const std::string& what) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) Die(what);
    std::this_thread::sleep_for(1ms);
  }
}

// ---------------------------------------------------------------------------------------------
// 1. exec -> QMP answers.

struct LauncherStart {
  // A value of -1 means not seen yet, and the polling loop in startLauncher runs until none is
  // left. The times are milliseconds since just before the launcher was started.
  std::shared_ptr<base::Process> proc;
  pid_t qemu = -1;
  double qemuExec = -1, answers = -1, ready = -1;
};

// Starts the launcher and polls every millisecond until the second monitor answers, QEMU runs and
// the launcher has said that the guest runs.
LauncherStart startLauncher(const Bench& b, const std::string& def, const std::string& mon) {
  ::unlink(mon.c_str());
  LauncherStart s;
  const auto t0 = Clock::now();
  s.proc = StartLauncher({b.vmkiln(), def}, b.log());
  const pid_t pid = s.proc->Pid();
  // The three events are looked for in each pass and may come in any order. A time is noted once,
  // at the first pass that sees its event, so it can be late by the 1 ms sleep plus the length of
  // a pass.
  while (s.answers < 0 || s.ready < 0 || s.qemu < 0) {
    // The assignment inside the condition keeps what QemuOf found, and the time is taken only for
    // a positive pid. The pid and its time are thus set in the same pass.
    if (s.qemu < 0 && (s.qemu = QemuOf(pid)) > 0) s.qemuExec = MsSince(t0);
    if (s.answers < 0 && MonitorAnswers(mon)) s.answers = MsSince(t0);
    if (s.ready < 0 && LauncherReady(pid)) s.ready = MsSince(t0);
    if (IsZombieOrGone(pid)) Die("the launcher ended while starting; see " + b.log());
    if (MsSince(t0) > 60000) Die("the launcher did not start within 60 s; see " + b.log());
    std::this_thread::sleep_for(1ms);
  }
  return s;
}

// QEMU started directly; the time until its second monitor answers, polled every millisecond.
double startDirect(const Bench& b, const std::vector<std::string>& argv, const std::string& mon,
                   std::shared_ptr<base::Process>& out) {
  ::unlink(mon.c_str());
  const auto t0 = Clock::now();
  // The process goes to the caller while QEMU is still running, and the caller has to end it with
  // killDirect before the next start on the same monitor path, disk and tap.
  out = Start(argv, b.path("qemu.log"));
  while (!MonitorAnswers(mon)) {
    if (IsZombieOrGone(out->Pid())) Die("QEMU started directly ended; see " + b.path("qemu.log"));
    if (MsSince(t0) > 60000) Die("QEMU started directly: no monitor within 60 s");
    std::this_thread::sleep_for(1ms);
  }
  return MsSince(t0);
}

// Waiting after the kill matters: once the process is reaped, its tap, image lock and sockets are
// released, and the launcher of the next round can take the same disk. SIGKILL leaves QEMU no time
// to remove its socket file, which stays until the next start unlinks it.
void killDirect(std::shared_ptr<base::Process>& p) {
  (void)p->Kill(SIGKILL);
  (void)p->Wait();
  p.reset();
}

void startupMetric(Bench& b) {
  const int n = EnvInt("BENCH_ROUNDS", 20);
  b.disk("m1.qcow2");
  const std::string mon = b.path("m1.mon");
  // With -S the guest never executes an instruction, so the times hold the start of the launcher
  // and QEMU and no boot. The -qmp argument adds the second monitor that is polled on both sides.
  const std::string def = b.definition("m1", R"(enable-kvm: false
ram: 128M
shutdown-timeout: 0
drives: [{file: m1.qcow2, format: qcow2}]
nics: [{tap: {bridge: BRIDGE, mac-address: "52:54:00:00:01:01"}, network: {addresses: [192.0.2.11/24]}}]
dnsmasq-hostsdir: hosts
additional-args: [-S, -qmp, "unix:DIR/m1.mon,server,nowait"]
)");
  ipTap(b, "vkbtap1");

  // One round of each side unmeasured; the first also gives QEMU's command line.
  auto warm = startLauncher(b, def, mon);
  // One command line serves all rounds. It is taken while the launcher's QEMU runs, and that
  // launcher is stopped before the direct start, because both use the same disk image and monitor
  // path.
  const auto argv = directCommand(warm.qemu, "vkbtap1");
  stopLauncher(b, warm.proc);
  std::shared_ptr<base::Process> q;
  startDirect(b, argv, mon, q);
  killDirect(q);

  Samples a, bb, qemuExec, ready, stop;
  for (int i = 0; i < n; ++i) {
    progress("1 exec -> QMP answers: round " + std::to_string(i + 1) + "/" + std::to_string(n));
    auto s = startLauncher(b, def, mon);
    a.Add(s.answers);
    qemuExec.Add(s.qemuExec);
    ready.Add(s.ready);
    // The guest is paused and could not react to a power button, and shutdown-timeout is 0, so
    // this is the launcher's own time to end QEMU and release the host side, including the
    // reaping.
    const auto t0 = Clock::now();
    stopLauncher(b, s.proc);
    stop.Add(MsSince(t0));

    bb.Add(startDirect(b, argv, mon, q));
    killDirect(q);
  }
  // The device is persistent, so the killed QEMU has not taken it along. It stayed in the bridge
  // during A's rounds as well.
  Run({"ip", "link", "del", "vkbtap1"});

  b.table.Section("1 exec -> QMP answers (1 disk, 1 NIC, paused, TCG)",
                  "vmkiln; a second QMP monitor of its QEMU polled every 1 ms",
                  "the same QEMU command line started directly (tap made before), the same poller");
  b.table.Row("second monitor answers", "ms", a, bb);
  b.table.Row("  A only: QEMU seen running (1 ms polls)", "ms", qemuExec);
  b.table.Row("  A only: launcher's own QMP negotiated", "ms", ready);
  b.table.Row("  A only: SIGTERM -> exit (paused, timeout 0)", "ms", stop);
}

// ---------------------------------------------------------------------------------------------
// 2. SIGTERM -> exit with the tiny guest, and 5. memory while the guest runs.

void shutdownMetric(Bench& b) {
  const int n = EnvInt("BENCH_BOOT_ROUNDS", 5);
  // A program file written moments ago (a fresh build) has dirty pages in the page cache until they
  // are written back; mapped by one process they count as its private dirty memory. Written back
  // first, the figure is the program's own.
  ::sync();
  b.disk("m2.qcow2");
  const std::string mon = b.path("m2.mon"), serial = b.path("m2.serial");
  const std::string def = b.definition("m2", R"(enable-kvm: false
ram: 256M
shutdown-timeout: 60
drives: [{file: m2.qcow2, format: qcow2}]
nics: [{tap: {bridge: BRIDGE, mac-address: "52:54:00:00:02:01"}, network: {addresses: [192.0.2.12/24]}}]
dnsmasq-hostsdir: hosts
additional-args: [-kernel, GUEST/vmlinuz, -initrd, GUEST/initrd.img, -append, "console=ttyS0 quiet",
                  -serial, "file:DIR/m2.serial", -qmp, "unix:DIR/m2.mon,server,nowait"]
)");
  ipTap(b, "vkbtap2");
  // Looks through the whole serial file for the line the guest prints when it is up. The file has
  // to be unlinked before each start, or the line of the boot before would count as this one's.
  auto booted = [&] { return ReadFile(serial).find("vmkiln-guest: ready") != std::string::npos; };
  const auto boot = std::chrono::seconds(240);

  std::vector<std::string> argv;
  Samples a, bb, aQemu, rssA, rssB, pdA, pdB, thA, thB, rssQemu;
  for (int i = 0; i < n; ++i) {
    progress("2/5 tiny guest: round " + std::to_string(i + 1) + "/" + std::to_string(n) + " (two boots)");
    // A: the launcher.
    ::unlink(serial.c_str());
    auto p = StartLauncher({b.vmkiln(), def}, b.log());
    waitUntil(
        [&] {
          if (IsZombieOrGone(p->Pid())) Die("the launcher ended while the tiny guest booted; see " + b.log());
          // Both are needed before anything is measured: the guest must be up to act on the power
          // button, and the launcher must have finished starting for its memory to be that of a
          // running guest.
          return booted() && LauncherReady(p->Pid());
        },
        boot, "the tiny guest under vmkiln did not boot");
    const pid_t qemu = QemuOf(p->Pid());
    if (qemu < 0) Die("no QEMU under the launcher");
    if (argv.empty()) argv = directCommand(qemu, "vkbtap2");
    // Lets the start-up activity die down before memory is read. Side B waits equally long before
    // its holder is measured.
    std::this_thread::sleep_for(500ms);
    auto m = MemoryOf(p->Pid());
    rssA.Add(m.rssKb);
    pdA.Add(m.privateDirtyKb);
    thA.Add(m.threads);
    rssQemu.Add(MemoryOf(qemu).rssKb);
    {
      // A pidfd becomes readable when its process ends, even before the process is reaped. Opened
      // before the signal, it cannot miss the end or refer to another process that got the same
      // pid.
      base::Fd lfd = PidfdOf(p->Pid());
      const auto t0 = Clock::now();
      (void)p->Kill(SIGTERM);
      // QEMU (not our child) is looked up every millisecond; the launcher's end wakes the poll.
      double qemuEnd = -1, end = -1;
      while (end < 0) {
        pollfd fd{lfd.Get(), POLLIN, 0};
        // The timeout of 1 ms sets the pace of the QEMU lookups, while an end of the launcher
        // wakes the poll immediately. QEMU is checked once more in the pass in which the launcher
        // ends.
        if (::poll(&fd, 1, 1) > 0) end = MsSince(t0);
        if (qemuEnd < 0 && IsZombieOrGone(qemu)) qemuEnd = MsSince(t0);
        if (MsSince(t0) > 120000) Die("the launcher did not end within 120 s of SIGTERM");
      }
      stopLauncher(b, p);  // reaps it and checks the status
      a.Add(end);
      // If QEMU was not seen gone by the last pass, its end is set to the launcher's. A leftover
      // -1 would make the difference computed for the table meaningless; this way it is 0.
      aQemu.Add(qemuEnd < 0 ? end : qemuEnd);
    }

    // B: QEMU started directly, a bare QMP client, and the C holder on the launcher's socket.
    ::unlink(serial.c_str());
    ::unlink(mon.c_str());
    // Started without startDirect, because here the monitor connection itself is needed later: the
    // client opened next stays connected through the boot and then sends the power-down.
    auto q = Start(argv, b.path("qemu.log"));
    QmpClient c;
    if (!c.Open(mon, Clock::now() + 60s)) Die("no monitor on QEMU started directly");
    waitUntil(
        [&] {
          if (IsZombieOrGone(q->Pid())) Die("QEMU started directly ended while the tiny guest booted");
          return booted();
        },
        boot, "the tiny guest started directly did not boot");
    const std::string holderOut = b.path("holder.out");
    ::unlink(holderOut.c_str());
    // The command line copied from the launcher makes this QEMU listen on the launcher's socket
    // path too, so the run directory has to exist still. A QMP monitor serves one client at a
    // time, hence the holder here and the client on the second monitor. Nothing stops the holder;
    // the wait at the round's end returns because QEMU's exit closes its connection.
    auto h = Start({b.bin + "/bench_qmp_holder", "/run/vmkiln/m2/qmp.sock"}, holderOut);
    waitUntil([&] { return ReadFile(holderOut).find("ready") != std::string::npos; }, 30s, "the QMP holder did not connect");
    std::this_thread::sleep_for(500ms);
    m = MemoryOf(h->Pid());
    rssB.Add(m.rssKb);
    pdB.Add(m.privateDirtyKb);
    thB.Add(m.threads);
    // The span covers the same work as in A apart from the launcher: the guest sees the power
    // button, shuts down, and QEMU exits. QEMU is a child here, so a plain wait gives its end
    // without polling.
    const auto t0 = Clock::now();
    if (!c.Send("{\"execute\":\"system_powerdown\"}")) Die("system_powerdown not sent");
    auto st = q->Wait();
    bb.Add(MsSince(t0));
    // A power-off by the guest ends QEMU with status 0. Anything else means that the span just
    // timed was not a shutdown, so the run stops.
    if (!st || !st->Success()) Die("QEMU started directly did not power off cleanly");
    (void)h->Wait();
  }
  Run({"ip", "link", "del", "vkbtap2"});

  b.table.Section("2 SIGTERM -> exit, tiny guest booted (TCG)",
                  "SIGTERM to vmkiln -> vmkiln has exited (guest powered off, host side released)",
                  "a bare QMP client sends system_powerdown to QEMU started directly -> QEMU has exited");
  b.table.Row("SIGTERM/powerdown -> exit", "ms", a, bb);
  b.table.Row("  A only: SIGTERM -> its QEMU has exited", "ms", aQemu);
  Samples release;
  // Subtracts round by round, which needs both sample sets to hold one entry per round in the same
  // order. With 900 ms for the launcher and 850 ms for QEMU, the release took 50 ms.
  for (size_t i = 0; i < a.v.size(); ++i) release.Add(a.v[i] - aQemu.v[i]);
  b.table.Row("  A only: QEMU exit -> launcher exit", "ms", release);

  b.table.Section("5 memory while the tiny guest runs", "vmkiln", "bench_qmp_holder (C, holds one QMP connection)");
  b.table.Row("VmRSS", "kB", rssA, rssB);
  b.table.Row("private dirty (smaps_rollup)", "kB", pdA, pdB);
  b.table.Row("threads", "", thA, thB);
  b.table.Row("  for scale: QEMU's own VmRSS", "kB", rssQemu);
}

// ---------------------------------------------------------------------------------------------
// 3. and 4. tap devices.

void tapMetric(Bench& b) {
  const int n = EnvInt("BENCH_MICRO_ROUNDS", 100);
  // Turns a failed step into the end of the run. A round that went on after a failure would time
  // something other than a full set-up or teardown.
  auto must = [](const base::Status& st, const char* what) {
    if (!st) Die(std::string(what) + ": " + st.error().Text());
  };
  auto up = [&] {
    auto dev = netdev::CreateQtap("nobody", "kvm");
    if (!dev) Die("CreateQtap: " + dev.error().Text());
    must(netdev::AddDevToBridge(b.bridge, *dev), "AddDevToBridge");
    return *dev;
  };
  // Undoes what up did in the reverse order: out of the bridge first, then the device itself. The
  // 10 s are the limit passed to DestroyQtap.
  auto down = [&](const netdev::Interface& dev) {
    must(netdev::RemoveDevFromBridge(b.bridge, dev), "RemoveDevFromBridge");
    must(netdev::DestroyQtap(dev, 10s), "DestroyQtap");
  };
  for (int i = 0; i < 3; ++i) {  // unmeasured
    down(up());
    ipTap(b, "vkbtap3");
    Run({"ip", "link", "del", "vkbtap3"});
  }

  Samples upA, upB, downA, downB, create, add, remove, destroy;
  progress("3/4 tap devices: " + std::to_string(n) + " rounds");
  for (int i = 0; i < n; ++i) {
    // t0 and t1 split one set-up into its two calls: create is t1 - t0, add runs from t1, and the
    // compared figure spans both. With 3 ms for the first and 1 ms for the second, upA gets about
    // 4 ms.
    auto t0 = Clock::now();
    auto dev = netdev::CreateQtap("nobody", "kvm");
    if (!dev) Die("CreateQtap: " + dev.error().Text());
    auto t1 = Clock::now();
    must(netdev::AddDevToBridge(b.bridge, *dev), "AddDevToBridge");
    upA.Add(MsSince(t0));
    add.Add(MsSince(t1));
    // Computed from the two stamps, because MsSince would measure up to now and so include the
    // bridge step.
    create.Add(std::chrono::duration<double, std::milli>(t1 - t0).count());

    t0 = Clock::now();
    ipTap(b, "vkbtap3");
    upB.Add(MsSince(t0));

    // Both devices are in the bridge before either is removed. The teardown is split at t1 in the
    // same way as the set-up.
    t0 = Clock::now();
    must(netdev::RemoveDevFromBridge(b.bridge, *dev), "RemoveDevFromBridge");
    t1 = Clock::now();
    must(netdev::DestroyQtap(*dev, 10s), "DestroyQtap");
    downA.Add(MsSince(t0));
    destroy.Add(MsSince(t1));
    remove.Add(std::chrono::duration<double, std::milli>(t1 - t0).count());

    t0 = Clock::now();
    Run({"ip", "link", "del", "vkbtap3"});
    downB.Add(MsSince(t0));
  }

  // Four NICs' tap devices taken down one after another, as the release does today, against the
  // same four taken down at once, one thread each.
  const int m = std::max(5, n / 5);
  Samples seq, par;
  for (int i = 0; i < m; ++i) {
    std::vector<netdev::Interface> devs;
    // The devices are made before the clock starts, here and for the threads below, so the two
    // figures contain teardown alone.
    for (int k = 0; k < 4; ++k) devs.push_back(up());
    auto t0 = Clock::now();
    for (const auto& d : devs) down(d);
    seq.Add(MsSince(t0));

    devs.clear();
    for (int k = 0; k < 4; ++k) devs.push_back(up());
    t0 = Clock::now();
    {
      // A jthread joins in its destructor, so leaving this block waits for all four teardowns. The
      // time must be taken after the block, not inside it. Each thread has its own copy of the
      // interface.
      std::vector<std::jthread> threads;
      for (const auto& d : devs) threads.emplace_back([&down, d] { down(d); });
    }
    par.Add(MsSince(t0));
  }

  b.table.Section("3 tap create + bridge + up", "CreateQtap + AddDevToBridge (in process)",
                  "ip tuntap add ... user nobody group kvm; ip link set master; ip link set up");
  b.table.Row("create + bridge + up", "ms", upA, upB);
  b.table.Row("  A only: CreateQtap", "ms", create);
  b.table.Row("  A only: AddDevToBridge", "ms", add);
  b.table.Section("4 tap teardown", "RemoveDevFromBridge + DestroyQtap (in process)", "ip link del");
  b.table.Row("teardown", "ms", downA, downB);
  b.table.Row("  A only: RemoveDevFromBridge", "ms", remove);
  b.table.Row("  A only: DestroyQtap", "ms", destroy);
  b.table.Section("4b teardown of four tap devices", "one after another",
                  "all four at once, a thread each (as the release does)");
  b.table.Row("four taps down", "ms", seq, par);
}

// ---------------------------------------------------------------------------------------------
// 6. seed image.

void seedMetric(Bench& b) {
  const int n = EnvInt("BENCH_MICRO_ROUNDS", 100);
  const std::string networkConfig =
      "version: 2\nethernets:\n  id0:\n    match:\n      macaddress: \"52:54:00:12:34:56\"\n"
      "    addresses: [192.0.2.10/24]\n    gateway4: 192.0.2.1\n    nameservers:\n"
      "      addresses: [192.0.2.1]\n";
  const std::string metaData = "instance-id: web\nlocal-hostname: web\n";
  std::string userData = "#cloud-config\nusers:\n  - name: admin\n    ssh_authorized_keys:\n      - ssh-ed25519 ";
  // An ed25519 public key is 68 characters of base64, so the line is as long as a real one. No
  // step here reads it as a key.
  userData += std::string(68, 'A') + " admin@host\npackages:\n";
  for (int i = 0; i < 20; ++i) userData += "  - package" + std::to_string(i) + "\n";
  const std::string vendorData = "#cloud-config\nntp:\n  servers: [192.0.2.1]\n";

  const std::string seed = b.path("seed");
  fs::create_directories(seed + "/staged");
  // As the launcher hands them over: user-data and vendor-data read already.
  const genisoimage::Files files{
      {"network-config", networkConfig},
      {"meta-data", metaData},
      {"user-data", userData},
      {"vendor-data", vendorData},
  };
  // The strings handed to genisoimage::Run are staged as files for the bare tool, so both sides
  // put the same bytes into the image. This happens once, before any timing.
  WriteFile(seed + "/staged/network-config", networkConfig);
  WriteFile(seed + "/staged/meta-data", metaData);
  WriteFile(seed + "/staged/user-data", userData);
  WriteFile(seed + "/staged/vendor-data", vendorData);

  const std::string outA = seed + "/a.iso", outB = seed + "/b.iso";
  // The spec below holds bare descriptor numbers, so this object has to live as long as runs are
  // started from it. The tool's output is discarded.
  base::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  base::ProcessSpec alone;
  alone.program = "genisoimage";
  alone.args = {"-input-charset", "utf-8", "-output", outB, "-volid", "CIDATA", "-joliet", "-rock",
                "meta-data", "network-config", "user-data", "vendor-data"};
  // The file names in the arguments are relative, so the tool has to run in the staging directory.
  // The output path is absolute and lies outside it.
  alone.dir = seed + "/staged";
  alone.stdoutFd = null.Get();
  alone.stderrFd = null.Get();

  // Each build writes a new file, as a launch does: replacing one written a moment before would
  // add the file system's flush of the old one (ext4 flushes a file truncated to zero) to the time.
  auto runA = [&] {
    ::unlink(outA.c_str());
    const auto t0 = Clock::now();
    if (auto st = genisoimage::Run("CIDATA", outA, files, seed); !st) Die("genisoimage::Run: " + st.error().Text());
    return MsSince(t0);
  };
  auto runB = [&] {
    ::unlink(outB.c_str());
    const auto t0 = Clock::now();
    auto p = base::Process::Start(alone);
    if (!p) Die(p.error().Text());
    auto st = (*p)->Wait();
    if (!st || !st->Success()) Die("genisoimage alone failed");
    return MsSince(t0);
  };
  // One unmeasured run of each side, so that the first measured round does not pay for loading the
  // tool from disk.
  runA();
  runB();
  progress("6 seed image: " + std::to_string(n) + " rounds");
  Samples a, bb;
  for (int i = 0; i < n; ++i) {
    a.Add(runA());
    bb.Add(runB());
  }
  b.table.Section("6 seed image, 4 small files", "genisoimage::Run (staging, copies, the tool, clean-up)",
                  "genisoimage alone on the same files, staged once beforehand");
  b.table.Row("image built", "ms", a, bb);
}

// ---------------------------------------------------------------------------------------------
// What the backup metrics share: DIR/backups (QEMU writes there as nobody), the hook `hook` (a
// shell script's body) first on PATH, and the definition NAME.yml of a paused guest with `drive`
// marked for backup, `settings` first, its pings going to `http`, its second monitor DIR/NAME.mon.
std::string backupGuest(const Bench& b, const std::string& name, const std::string& settings, const std::string& drive,
                        const std::string& hook, const PingResponder& http, const std::string& mac) {
  const std::string backups = b.path("backups");
  fs::create_directories(backups);
  fs::permissions(backups, fs::perms::all);
  fs::create_directories(b.path("bin"));
  // There is one hook path for all the metrics. A later call overwrites the hook of an earlier
  // one, so a guest whose backups are still wanted must not be running then. main has already put
  // this directory at the front of PATH.
  WriteFile(b.path("bin/backup"), "#!/bin/sh\n" + hook);
  fs::permissions(b.path("bin/backup"), fs::perms::owner_all);
  WriteFile(b.path("hooks.conf"), "");
  // The settings are glued on directly, so a text that is not empty must end with a newline, as
  // "backup-full-every: 0\n" does; otherwise its last line would run into enable-kvm.
  std::string text = settings + R"(enable-kvm: false
ram: 128M
shutdown-timeout: 0
drives: [)" + drive + R"(]
nics: [{tap: {bridge: BRIDGE, mac-address: "MAC"}}]
backup-dir: DIR/backups
backup-config: hooks.conf
healthchecks-ping-url: http://127.0.0.1:PORT/ping
additional-args: [-S, -qmp, "unix:DIR/NAME.mon,server,nowait"]
)";
  // These three are replaced first because definition knows only DIR, BRIDGE and GUEST. For m7,
  // "unix:DIR/NAME.mon" becomes "unix:DIR/m7.mon" here and gets its directory there. The settings
  // and the drive are part of the text by now, so placeholders in them are replaced as well.
  ReplaceAll(text, "PORT", std::to_string(http.Port()));
  ReplaceAll(text, "MAC", mac);
  ReplaceAll(text, "NAME", name);
  return b.definition(name, text);
}

// ---------------------------------------------------------------------------------------------
// 7. backup of a disk full of data.

void backupMetric(Bench& b) {
  const int n = EnvInt("BENCH_BACKUP_ROUNDS", 3);
  const int mib = EnvInt("BENCH_BACKUP_MIB", 1024);
  const std::string disk = b.path("m7.raw"), backups = b.path("backups"), stamp = b.path("hook.stamp");
  progress("7 backup: writing " + std::to_string(mib) + " MiB of random data");
  // Random data has no runs of zeros that a copy could skip, so each of the three ways of copying
  // has to write the full size.
  Run({"dd", "if=/dev/urandom", "of=" + disk, "bs=1M", "count=" + std::to_string(mib), "status=none"}, b.log());
  ::sync();  // QEMU reads the disk with O_DIRECT: the first round would pay for its write-back
  PingResponder http;
  // The hook records when it started (wall clock, nanoseconds) and succeeds.
  const std::string def = backupGuest(b, "m7", "", "{file: m7.raw, format: raw, backup: true}",
                                      "date +%s%N > " + stamp + "\n", http, "52:54:00:00:07:01");
  const std::string mon = b.path("m7.mon");
  ipTap(b, "vkbtap7");
  // Removes what a side left and writes out what the file system holds, outside the timed spans.
  auto settle = [&] {
    for (const auto& e : fs::directory_iterator(backups)) fs::remove(e.path());
    ::sync();
  };
  auto nowNs = [] {
    // The hook's date prints wall-clock time, so its stamp can be compared with system_clock only,
    // not with the clock behind MsSince. A double near 1.8e18 is exact to 256 ns, far finer than
    // the milliseconds in the table.
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };

  std::vector<std::string> argv;
  Samples a, startPing, done, convert, direct, rssBefore, rssDuring, pdDuring;
  for (int i = 0; i < n; ++i) {
    progress("7 backup: round " + std::to_string(i + 1) + "/" + std::to_string(n));
    // A: SIGUSR1 to the launcher -> the hook starts.
    auto s = startLauncher(b, def, mon);
    if (argv.empty()) argv = directCommand(s.qemu, "vkbtap7");
    std::this_thread::sleep_for(100ms);  // SIGUSR1 is dropped until the guest runs
    ::unlink(stamp.c_str());
    // Hits and the stamp of earlier rounds are cleared before the signal. An old success ping
    // would end the wait below at once, and an old stamp would give a time before the start.
    http.Clear();
    rssBefore.Add(MemoryOf(s.proc->Pid()).rssKb);
    double maxRss = 0, maxPd = 0;
    // Two readings of the same moment, one for each clock: the hook's stamp is measured against
    // wall0, the pings against t0.
    const double wall0 = nowNs();
    const auto t0 = Clock::now();
    (void)s.proc->Kill(SIGUSR1);
    auto success = [&] {
      for (const auto& h : http.Hits())
        if (h.target == "/ping") return true;
      return false;
    };
    // The launcher's memory every 10 ms until the run has reported its success.
    while (!success()) {
      // The maxima come from samples 10 ms apart, so a shorter peak can be missed. Private dirty
      // memory is followed separately from the resident size, since the two need not peak
      // together.
      auto m = MemoryOf(s.proc->Pid());
      maxRss = std::max(maxRss, m.rssKb);
      maxPd = std::max(maxPd, m.privateDirtyKb);
      if (MsSince(t0) > 600000) Die("no success ping within 600 s of SIGUSR1; see " + b.log());
      std::this_thread::sleep_for(10ms);
    }
    // The arrival times were recorded by the responder, so the 10 ms rhythm of the wait does not
    // blur them.
    for (const auto& h : http.Hits()) {
      const double at = std::chrono::duration<double, std::milli>(h.at - t0).count();
      if (h.target == "/ping/start") startPing.Add(at);
      if (h.target == "/ping") done.Add(at);
    }
    const std::string when = ReadFile(stamp);
    if (when.empty()) Die("the backup hook did not run");
    // The difference is in nanoseconds: a stamp 2,500,000,000 after wall0 gives 2500 ms. strtod
    // stops at the newline that date adds.
    a.Add((std::strtod(when.c_str(), nullptr) - wall0) / 1e6);
    rssDuring.Add(maxRss);
    pdDuring.Add(maxPd);
    stopLauncher(b, s.proc);
    settle();

    // B1: qemu-img convert of the same disk.
    auto t1 = Clock::now();
    // Written to the same directory as the launcher's backups, so the copies land on the same file
    // system. settle removes the file before the next side starts.
    Run({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", disk, backups + "/convert.qcow2"}, b.log());
    convert.Add(MsSince(t1));
    settle();

    // B2: a bare QMP client drives the same drive-backup job on QEMU started directly.
    ::unlink(mon.c_str());
    auto q = Start(argv, b.path("qemu.log"));
    QmpClient c;
    if (!c.Open(mon, Clock::now() + 60s)) Die("no monitor on QEMU started directly");
    // QEMU is up and its monitor connected by now, so its start is not part of the figure, just as
    // the launcher's was not in A.
    t1 = Clock::now();
    const std::string reply = c.Command(
        R"({"execute":"drive-backup","arguments":{"compress":false,"device":"drive0","format":"qcow2",)"
        R"("job-id":"drive0","sync":"full","target":")" + backups + R"(/direct.qcow2"}})",
        Clock::now() + 60s);
    if (reply.find("\"return\"") == std::string::npos) Die("drive-backup: " + reply);
    // The reply to drive-backup says only that the job has started. The copy is finished when this
    // event arrives, and so the clock stops after it.
    if (!c.WaitEvent("BLOCK_JOB_COMPLETED", Clock::now() + 600s)) Die("no BLOCK_JOB_COMPLETED within 600 s");
    direct.Add(MsSince(t1));
    killDirect(q);
    settle();
  }
  Run({"ip", "link", "del", "vkbtap7"});

  const std::string size = std::to_string(mib) + " MiB";
  b.table.Section("7 backup of a " + size + " raw disk of random data (paused guest)",
                  "SIGUSR1 to vmkiln -> the backup hook starts (start ping, drive-backup, rename, hook)",
                  "qemu-img convert -O qcow2 of the disk  |  B2: a bare QMP client's drive-backup on QEMU alone");
  b.table.Row("vs qemu-img convert", "ms", a, convert);
  b.table.Row("vs bare QMP drive-backup (B2)", "ms", a, direct);
  b.table.Row("  A only: SIGUSR1 -> start ping arrives", "ms", startPing);
  b.table.Row("  A only: SIGUSR1 -> success ping arrives", "ms", done);
  b.table.Row("VmRSS: during the backup (max) vs before", "kB", rssDuring, rssBefore);
  b.table.Row("  A only: private dirty during (max)", "kB", pdDuring);
}

// ---------------------------------------------------------------------------------------------
// 10. incremental backup of a large qcow2 disk with 1% of it rewritten.

void incrementalMetric(Bench& b) {
  const int n = EnvInt("BENCH_INCREMENTAL_ROUNDS", 5);
  // 64 bits wide, because the products below are in bytes: the default 4096 MiB is 2^32, too much
  // for an int.
  const int64_t mib = EnvInt("BENCH_INCREMENTAL_MIB", 4096);
  const std::string disk = b.path("m10.qcow2"), backups = b.path("backups"), mon = b.path("m10.mon");
  const std::string raw = b.path("m10.raw"), map = b.path("m10.map"), kind = b.path("m10.kind");
  progress("10 incremental backup: writing " + std::to_string(mib) + " MiB of random data");
  // The data is made as a raw file and then converted, and the raw file is deleted before the
  // measurements so that the disk is not stored twice.
  Run({"dd", "if=/dev/urandom", "of=" + raw, "bs=1M", "count=" + std::to_string(mib), "status=none"}, b.log());
  Run({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw, disk}, b.log());
  fs::remove(raw);
  ::sync();
  PingResponder http;
  // The hook records what it was given: the kind, and the map of the file's own data.
  const std::string def = backupGuest(b, "m10", "backup-mode: incremental\nbackup-full-every: 0\n",
                                      "{file: m10.qcow2, format: qcow2, backup: true}",
                                      "echo \"$BACKUP_KIND\" > " + kind + "\nqemu-img map --output=json \"$BACKUP_CD/$3\" > " +
                                          map + "\n",
                                      http, "52:54:00:00:10:01");
  // One launcher and one monitor connection serve all rounds, unlike in backupMetric: an increment
  // needs the same running guest that made the backup before it.
  auto s = startLauncher(b, def, mon);
  QmpClient c;
  if (!c.Open(mon, Clock::now() + 60s)) Die("no second monitor on the launcher's QEMU");
  const std::string blocks = c.Command(R"({"execute":"query-block"})", Clock::now() + 60s);
  // A text search, which relies on QEMU's spacing after the colon. The searched text is 9
  // characters long, so from "qdev": "d0", the 9 leads to d0 and the next quote ends it. The first
  // device in the reply is taken, and the writes below go to it.
  const auto qdevAt = blocks.find("\"qdev\": \"");
  if (qdevAt == std::string::npos) Die("query-block: no device: " + blocks);
  const std::string qdev = blocks.substr(qdevAt + 9, blocks.find('"', qdevAt + 9) - qdevAt - 9);

  // One run of vmkiln --backup: its time, the bytes of data in the file handed to the hook, its kind.
  struct Run1 {
    // The bytes are a sum over the map's data extents, not the size of the file, which also holds
    // the format's own tables.
    double ms = 0, bytes = 0;
    std::string kind;
  };
  auto backupOnce = [&](bool full) {
    std::vector<std::string> args = {b.vmkiln(), "--backup"};
    if (full) args.push_back("--full");
    args.push_back("m10");
    // A map left by the run before would be parsed as this run's result if the hook failed to
    // write one.
    fs::remove(map);
    const auto t0 = Clock::now();
    Run(args, b.log());
    Run1 r;
    r.ms = MsSince(t0);
    // With exceptions turned off, a text that does not parse gives a value that is not an array,
    // so an empty or broken map ends in the same message.
    const auto m = nlohmann::json::parse(ReadFile(map), nullptr, false);
    if (!m.is_array()) Die("the hook's map of the backup is not JSON; see " + b.log());
    // Extents without data, meaning those this file does not hold itself, are passed over. Two
    // data extents of 65536 and one hole count as 131072 bytes.
    for (const auto& e : m)
      if (e.value("data", false)) r.bytes += e.value("length", 0.0);
    r.kind = ReadFile(kind);
    if (!r.kind.empty() && r.kind.back() == '\n') r.kind.pop_back();
    // The files are emptied out after the clock has stopped, although the chain goes on. The round
    // loop checks the kind of the next run and would stop if the removal had broken the chain.
    for (const auto& e : fs::directory_iterator(backups)) fs::remove(e.path());
    ::sync();
    return r;
  };
  // 1% of the disk rewritten in whole clusters of 64 KiB, spread evenly over it.
  const int64_t cluster = 64 * 1024, clusters = mib * 1024 * 1024 / 100 / cluster;
  // Rounded down to a whole cluster, so each write covers exactly one cluster and never touches
  // two. With 655 clusters the stride is 100 clusters, or 6553600 bytes, and the last write, at
  // 654 strides, still ends before the disk does.
  const int64_t stride = mib * 1024 * 1024 / clusters / cluster * cluster;
  auto rewrite = [&](int round) {
    for (int64_t k = 0; k < clusters; ++k) {
      // The pattern byte is 1 in round 0, 250 in round 249, then 1 again. It is never 0, so the
      // clusters are written as data, and it differs from the byte of the round before. The
      // escaped quotes survive as \" in the JSON, and the monitor gets the write command as one
      // quoted argument.
      const std::string io = "qemu-io -d " + qdev + " \\\"write -P " + std::to_string(round % 250 + 1) + " " +
                             std::to_string(k * stride) + " 64k\\\"";
      const std::string reply = c.Command(R"({"execute":"human-monitor-command","arguments":{"command-line":")" + io +
                                              "\"}}",
                                          Clock::now() + 60s);
      // The monitor command returns its text output, which is empty when the write was accepted.
      // Any other text, or an error reply, stops the run, since the amount rewritten would no
      // longer be known.
      if (reply.find("\"return\": \"\"") == std::string::npos) Die("qemu-io: " + reply);
    }
    ::sync();
  };

  progress("10 incremental backup: the chain's first full backup");
  // Increments can only follow a full backup. This one is made outside the rounds, so round 1 can
  // already measure an increment.
  if (backupOnce(false).kind != "full") Die("the first run of the chain was not a full one");
  Samples a, bb, aBytes, bBytes, rewritten;
  for (int i = 0; i < n; ++i) {
    progress("10 incremental backup: round " + std::to_string(i + 1) + "/" + std::to_string(n));
    // The order within a round matters: the rewrite must lie between the full backup of the round
    // before and this increment, so that the increment has exactly these clusters to carry.
    rewrite(i);
    rewritten.Add(static_cast<double>(clusters * cluster) / (1 << 20));
    const Run1 inc = backupOnce(false);
    // A run that quietly fell back to a full backup would look like a very slow increment, so the
    // kind reported by the hook is checked before the figures are used.
    if (inc.kind != "incremental") Die("round " + std::to_string(i + 1) + ": the run was " + inc.kind);
    a.Add(inc.ms);
    aBytes.Add(inc.bytes / (1 << 20));
    // B: the same drive copied whole (it starts the chain the next round's increment follows).
    const Run1 whole = backupOnce(true);
    if (whole.kind != "full") Die("round " + std::to_string(i + 1) + ": --full was " + whole.kind);
    bb.Add(whole.ms);
    bBytes.Add(whole.bytes / (1 << 20));
  }
  stopLauncher(b, s.proc);
  fs::remove(disk);

  b.table.Section("10 incremental backup of a " + std::to_string(mib) + " MiB qcow2 disk, 1% rewritten (paused guest)",
                  "vmkiln --backup, an increment: what changed since the last backup",
                  "vmkiln --backup --full of the same drive, right after");
  b.table.Row("whole run (vmkiln --backup to its end)", "ms", a, bb);
  b.table.Row("data in the file handed to the hook", "MiB", aBytes, bBytes);
  b.table.Row("  rewritten before A (clusters of 64 KiB)", "MiB", rewritten);
  b.table.Row("data handed over vs rewritten (A)", "MiB", aBytes, rewritten);
}

// ---------------------------------------------------------------------------------------------
// 11. the guest's console drained while the guest writes to it as fast as it can.

// The CPU time `pid` has used, user and system, in milliseconds.
double cpuMs(pid_t pid) {
  std::string stat = ReadFile(Proc(pid, "stat"));
  // The second field is the program's name in parentheses, and it may contain spaces and
  // parentheses itself. Searching for the last one finds its true end; text without any gives -1.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the space, so the first field read is number 3, and the loop counts
  // from there to 14 and 15, the user and system time.
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // The kernel counts in clock ticks. At 100 ticks a second, 250 ticks are 2500 ms.
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void consoleMetric(Bench& b) {
  const int n = EnvInt("BENCH_CONSOLE_ROUNDS", 3);
  const int seconds = EnvInt("BENCH_CONSOLE_SECONDS", 10);
  b.disk("m11.qcow2");
  const std::string mon = b.path("m11.mon"), serial = b.path("m11.serial"), commands = b.path("m11.cmd");
  const std::string log = "/var/log/vmkiln/m11/console.log";
  // The tiny guest with its command channel; its console the launcher's (A) or a file (B).
  auto definition = [&](bool console) {
    // The two variants differ in where the first serial port goes. QEMU numbers serial ports in
    // the order of the arguments and the kernel's console is ttyS0, so B's file has to come before
    // the command channel. Both variants write the same m11.yml, so it is rewritten before each
    // start.
    return b.definition("m11", std::string(R"(enable-kvm: false
ram: 256M
shutdown-timeout: 60
drives: [{file: m11.qcow2, format: qcow2}]
nics: [{tap: {bridge: BRIDGE, mac-address: "52:54:00:00:11:01"}}]
)") + (console ? "console: true\n" : "") + R"(additional-args: [-kernel, GUEST/vmlinuz, -initrd, GUEST/initrd.img,
                  -append, "console=ttyS0 quiet vmkiln.commands",)" +
                            (console ? "" : R"(
                  -serial, "file:DIR/m11.serial",)") + R"(
                  -serial, "unix:DIR/m11.cmd,server=on,wait=off", -qmp, "unix:DIR/m11.mon,server,nowait"]
)");
  };
  struct Flood {
    // The CPU time is divided by the amount written, because the guest writes for a fixed time and
    // the two sides need not get equally far in it.
    double mib = 0, cpuPerMib = 0;
  };
  auto flood = [&](bool console) {
    ::unlink(serial.c_str());
    ::unlink(log.c_str());
    auto s = startLauncher(b, definition(console), mon);
    // Where the guest's ready line appears depends on the variant. Both files are unlinked before
    // the start, so the line cannot come from an earlier boot.
    const std::string& shown = console ? log : serial;
    waitUntil([&] { return ReadFile(shown).find("vmkiln-guest: ready") != std::string::npos; }, std::chrono::seconds(240),
              "the tiny guest did not boot");
    QmpClient c;
    if (!c.Connect(commands, Clock::now() + 60s)) Die("no command channel to the tiny guest");
    // Read directly before and after the flood, so the launcher's start and the guest's boot are
    // left out. It is the launcher's own time, without that of QEMU.
    const double cpu0 = cpuMs(s.proc->Pid());
    if (!c.Send("flood " + std::to_string(seconds))) Die("the tiny guest's command channel");
    // The guest answers when the flood is over. The limit therefore grows with the requested
    // length, with 120 s on top.
    const std::string done = c.Line(Clock::now() + std::chrono::seconds(seconds + 120));
    const double cpu1 = cpuMs(s.proc->Pid());
    if (done.rfind("done flood ", 0) != 0) Die("flood: " + done);
    Flood f;
    // The prefix "done flood " is 11 characters long and a byte count follows: "done flood
    // 52428800" gives 50 MiB. If the launcher used 500 ms meanwhile, that is 10 ms per MiB.
    f.mib = std::stod(done.substr(11)) / (1 << 20);
    f.cpuPerMib = (cpu1 - cpu0) / f.mib;
    stopLauncher(b, s.proc);
    return f;
  };
  Samples a, bb, cpuA, cpuB;
  for (int i = 0; i < n; ++i) {
    progress("11 console: round " + std::to_string(i + 1) + "/" + std::to_string(n) + " (two boots, " +
             std::to_string(seconds) + " s of output each)");
    const Flood withConsole = flood(true);
    a.Add(withConsole.mib);
    cpuA.Add(withConsole.cpuPerMib);
    const Flood toFile = flood(false);
    bb.Add(toFile.mib);
    cpuB.Add(toFile.cpuPerMib);
  }
  b.table.Section("11 the tiny guest writing to its console as fast as it can for " + std::to_string(seconds) + " s",
                  "console: true, the launcher reading it (log, history, no client)",
                  "-serial file: in additional-args, QEMU writing the file");
  b.table.Row("written by the guest", "MiB", a, bb);
  b.table.Row("launcher's CPU time per MiB written", "ms", cpuA, cpuB);
}

// ---------------------------------------------------------------------------------------------
// 8. Many launchers at once.

// The QEMU processes whose command line names something in the scratch directory.
std::vector<pid_t> qemusOf(const Bench& b) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // The suite has no pid namespace of its own, so /proc lists the host's processes too. Names
    // with anything but digits are no processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    auto argv = CmdlineOf(pid);
    if (argv.empty() || !fs::path(argv[0]).filename().string().starts_with("qemu-system")) continue;
    // The host may run other QEMUs, and main's clean-up kills what this function returns. The
    // scratch directory's name in an argument is what tells this run's processes apart.
    if (std::any_of(argv.begin(), argv.end(), [&](const std::string& a) { return a.find(b.dir) != std::string::npos; }))
      out.push_back(pid);
  }
  return out;
}

// What a run may leave behind: tap devices, hosts files, temporary directories, QEMU processes.
std::vector<std::string> leftovers(const Bench& b) {
  // Has to be called when no guest is meant to be running, since a live one would be reported as
  // left behind. The hosts and tmp directories must exist, because iterating a missing one throws.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/sys/class/net"))
    if (e.path().filename().string().starts_with("qtap")) out.push_back("tap device " + e.path().filename().string());
  for (const auto& e : fs::directory_iterator(b.path("hosts"))) out.push_back("hosts file " + e.path().string());
  for (const auto& e : fs::directory_iterator(b.path("tmp")))
    if (e.path().filename().string().starts_with("vmkiln")) out.push_back("temporary " + e.path().string());
  for (pid_t pid : qemusOf(b)) out.push_back("QEMU process " + std::to_string(pid));
  return out;
}

void scaleMetric(Bench& b) {
  const int n = EnvInt("BENCH_SCALE", 16);
  const int rounds = EnvInt("BENCH_SCALE_ROUNDS", 2);
  // The guest's number goes into the last byte of its MAC and of its address, which is k + 1:
  // guest 15 has MAC byte 0f and address 198.51.100.16. Neither has room for more than one byte.
  if (n > 200) Die("BENCH_SCALE is at most 200");
  std::vector<std::string> defs, mons, holderSockets;
  for (int k = 0; k < n; ++k) {
    const std::string name = "s" + std::to_string(k);
    b.disk(name + ".qcow2");
    char mac[32];
    std::snprintf(mac, sizeof mac, "52:54:00:00:08:%02x", k);
    std::string text = R"(enable-kvm: false
ram: 64M
shutdown-timeout: 0
drives: [{file: NAME.qcow2, format: qcow2}]
nics: [{tap: {bridge: BRIDGE, mac-address: "MAC"}, network: {addresses: [ADDR/24]}}]
dnsmasq-hostsdir: hosts
additional-args: [-S, -qmp, "unix:DIR/NAME.mon,server,nowait"]
)";
    ReplaceAll(text, "NAME", name);
    ReplaceAll(text, "MAC", mac);
    ReplaceAll(text, "ADDR", "198.51.100." + std::to_string(k + 1));
    // The lists are parallel: entry k of the definitions, monitors, sockets and later command
    // lines belongs to guest sk.
    defs.push_back(b.definition(name, text));
    mons.push_back(b.path(name + ".mon"));
    holderSockets.push_back("/run/vmkiln/" + name + "/qmp.sock");
  }
  // Every monitor polled in turn until each has answered once; the time of the last.
  auto lastAnswer = [&](Clock::time_point t0, const std::vector<std::shared_ptr<base::Process>>& procs) {
    std::vector<bool> ok(mons.size(), false);
    size_t left = mons.size();
    while (left > 0) {
      // A monitor that has answered is not asked again. A pass tries each of the others once, so
      // with many guests a pass takes longer and the resolution is coarser than the 1 ms sleep.
      for (size_t k = 0; k < mons.size(); ++k)
        if (!ok[k] && MonitorAnswers(mons[k])) {
          ok[k] = true;
          --left;
        }
      for (const auto& p : procs)
        if (IsZombieOrGone(p->Pid())) Die("a process of the scale run ended early; see " + b.log());
      if (MsSince(t0) > 300000) Die("scale: not every monitor answered within 300 s");
      if (left > 0) std::this_thread::sleep_for(1ms);
    }
    return MsSince(t0);
  };
  // Waits for the processes one by one and still yields the time of the last: a pidfd stays
  // readable once its process has ended. If they end after 90, 40 and 70 ms, the result is 90.
  // Nothing is reaped here; the callers do that afterwards.
  auto allEnded = [&](const std::vector<std::shared_ptr<base::Process>>& procs, Clock::time_point t0) {
    for (const auto& p : procs) {
      base::Fd fd = PidfdOf(p->Pid());
      pollfd pfd{fd.Get(), POLLIN, 0};
      if (::poll(&pfd, 1, 300000) <= 0) Die("scale: a process did not end within 300 s");
    }
    return MsSince(t0);
  };

  std::vector<std::vector<std::string>> argvs;
  int runDirs = 0, sockets = 0;  // what the first round's launchers kept in /run/vmkiln
  Samples upA, upB, downA, downB, rssA, rssB, pdA, pdB;
  for (int r = 0; r < rounds; ++r) {
    progress("8 scale: round " + std::to_string(r + 1) + "/" + std::to_string(rounds) + ", " + std::to_string(n) +
             " launchers");
    for (const auto& m : mons) ::unlink(m.c_str());
    std::vector<std::shared_ptr<base::Process>> procs;
    auto t0 = Clock::now();
    for (const auto& d : defs) procs.push_back(StartLauncher({b.vmkiln(), d}, b.log()));
    upA.Add(lastAnswer(t0, procs));
    // The monitors can answer before the launchers have finished starting. This wait lies outside
    // the timed start, and memory is read and signals are sent only after it.
    waitUntil(
        [&] {
          for (const auto& p : procs)
            if (!LauncherReady(p->Pid())) return false;
          return true;
        },
        120s, "scale: not every launcher got ready");
    if (argvs.empty())
      for (int k = 0; k < n; ++k) {
        const pid_t q = QemuOf(procs[k]->Pid());
        if (q < 0) Die("scale: no QEMU under a launcher");
        argvs.push_back(directCommand(q, "vkbs" + std::to_string(k)));
      }
    std::this_thread::sleep_for(300ms);
    // Adds one sample per launcher, so the memory rows rest on guests times rounds, while the time
    // rows have one sample per round.
    for (const auto& p : procs) {
      auto m = MemoryOf(p->Pid());
      rssA.Add(m.rssKb);
      pdA.Add(m.privateDirtyKb);
    }
    t0 = Clock::now();
    for (const auto& p : procs) (void)p->Kill(SIGTERM);
    downA.Add(allEnded(procs, t0));
    for (const auto& p : procs) {
      auto st = p->Wait();
      if (!st || st->code != 143) Die("scale: a launcher ended with " + (st ? st->Text() : st.error().Text()));
    }
    // Must run before side B starts, as the direct QEMUs name the scratch directory too and would
    // be listed as left behind.
    for (const auto& left : leftovers(b)) b.problems.push_back("after scale round " + std::to_string(r + 1) + ": " + left);
    // Counted in the first round alone, before side B has run. The direct QEMUs listen on the same
    // socket paths, so later counts could include files they made.
    if (r == 0)
      for (int k = 0; k < n; ++k) {
        std::error_code ec;
        if (fs::exists("/run/vmkiln/s" + std::to_string(k), ec)) ++runDirs;
        if (fs::exists(holderSockets[k], ec)) ++sockets;
      }

    // B: the same QEMU command lines started directly (taps made before), a C holder on each.
    if (r == 0)
      for (int k = 0; k < n; ++k) ipTap(b, "vkbs" + std::to_string(k));
    for (const auto& m : mons) ::unlink(m.c_str());
    procs.clear();
    t0 = Clock::now();
    for (const auto& argv : argvs) procs.push_back(Start(argv, b.path("qemu.log")));
    upB.Add(lastAnswer(t0, procs));
    std::vector<std::shared_ptr<base::Process>> holders;
    for (int k = 0; k < n; ++k) {
      const std::string out = b.path("holder" + std::to_string(k) + ".out");
      ::unlink(out.c_str());
      holders.push_back(Start({b.bin + "/bench_qmp_holder", holderSockets[k]}, out));
    }
    for (int k = 0; k < n; ++k) {
      const std::string out = b.path("holder" + std::to_string(k) + ".out");
      waitUntil([&] { return ReadFile(out).find("ready") != std::string::npos; }, 60s, "scale: a holder did not connect");
    }
    std::this_thread::sleep_for(300ms);
    for (const auto& h : holders) {
      auto m = MemoryOf(h->Pid());
      rssB.Add(m.rssKb);
      pdB.Add(m.privateDirtyKb);
    }
    t0 = Clock::now();
    // The direct QEMUs get the same signal as the launchers did, and the loop sends all signals
    // before it waits for any end. The holders get none: they end when QEMU closes their
    // connections.
    for (const auto& p : procs) (void)p->Kill(SIGTERM);
    downB.Add(allEnded(procs, t0));
    for (const auto& p : procs) (void)p->Wait();
    for (const auto& h : holders) (void)h->Wait();
  }
  for (int k = 0; k < n; ++k) Run({"ip", "link", "del", "vkbs" + std::to_string(k)});

  const std::string ns = std::to_string(n);
  b.table.Section("8 scale: " + ns + " paused guests started at once on one bridge",
                  ns + " vmkiln launchers (shutdown-timeout 0)",
                  "the same " + ns + " QEMU command lines started directly (taps made before), a C holder on each");
  b.table.Row("start -> the last monitor answers", "ms", upA, upB);
  b.table.Row("SIGTERM to all -> all have exited", "ms", downA, downB);
  b.table.Row("memory per guest: VmRSS", "kB", rssA, rssB);
  b.table.Row("memory per guest: private dirty", "kB", pdA, pdB);
  // Until here only the scale rounds above add to the list, since main makes its own check after
  // the last metric. An empty list therefore speaks for the launchers of this metric.
  const bool clean = b.problems.empty();
  b.table.Note(std::string("left behind by the launchers: ") +
               (clean ? "nothing (no qtap device, hosts file, vmkiln temporary directory or QEMU)" : "SEE BELOW"));
  b.table.Note("kept (not released by the launcher): " + std::to_string(runDirs) + " of " + ns +
               " run directories /run/vmkiln/NAME, " + std::to_string(sockets) + " with QEMU's qmp.sock still in them");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 9. vmkiln --status against a bare QMP client's query-status.

void statusMetric(Bench& b) {
  const int n = EnvInt("BENCH_ROUNDS", 20);
  b.disk("m9.qcow2");
  const std::string mon = b.path("m9.mon");
  const std::string def = b.definition("m9", R"(enable-kvm: false
ram: 128M
shutdown-timeout: 0
drives: [{file: m9.qcow2, format: qcow2}]
nics: [{tap: {bridge: BRIDGE, mac-address: "52:54:00:00:09:01"}}]
additional-args: [-S, -qmp, "unix:DIR/m9.mon,server,nowait"]
)");
  // One guest stays up for all rounds. Both commands only ask about it, so it needs no restart
  // between them.
  auto s = startLauncher(b, def, mon);
  // Measures a whole command, from before its start until it has been reaped. A command that fails
  // ends the run, since an early error exit would look like a fast answer.
  auto timed = [&](const std::vector<std::string>& argv) {
    const auto t0 = Clock::now();
    auto p = Start(argv, b.log(), -1);
    auto st = p->Wait();
    const double ms = MsSince(t0);
    if (!st || !st->Success()) Die(argv[0] + " failed; see " + b.log());
    return ms;
  };
  const std::vector<std::string> a = {b.vmkiln(), "--status", "m9"};
  // The bare client gets the second monitor's path, not the guest's name, so it needs no lookup.
  // Both commands run once unmeasured before the rounds.
  const std::vector<std::string> bare = {b.bin + "/bench_qmp_status", mon};
  (void)timed(a);
  (void)timed(bare);
  Samples sa, sb;
  for (int i = 0; i < n; ++i) {
    progress("9 --status: round " + std::to_string(i + 1) + "/" + std::to_string(n));
    sa.Add(timed(a));
    sb.Add(timed(bare));
  }
  stopLauncher(b, s.proc);
  b.table.Section("9 status of a running guest (paused, TCG)",
                  "vmkiln --status NAME (exec, control socket, QEMU's query-status, the text)",
                  "bench_qmp_status (C): exec, connect to a second monitor, negotiate, query-status");
  b.table.Row("exec -> exit", "ms", sa, sb);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_suite GUEST_DIR\n");
    return 2;
  }
  Bench b;
  // Taken from the link to the running program, so the build directory is found whatever the
  // working directory and the name the suite was called by.
  b.bin = fs::read_symlink("/proc/self/exe").parent_path();
  // Made absolute because the path goes into definitions and from there onto QEMU's command line,
  // where a relative one would depend on the working directory.
  b.guest = fs::absolute(argv[1]);
  // Checked before the namespaces and the scratch directory are set up, so a missing build is
  // reported at once and leaves nothing behind.
  for (const char* f : {"vmkiln", "bench_qmp_holder", "bench_qmp_status"})
    if (::access((b.bin + "/" + f).c_str(), X_OK) != 0) Die(b.bin + "/" + f + " is missing; build it first");
  if (::access((b.guest + "/vmlinuz").c_str(), R_OK) != 0) Die("no tiny guest in " + b.guest);

  // Before any thread starts: the namespaces and the environment every child inherits.
  enterPrivateNamespaces();
  // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
  char tmpl[] = "/tmp/vkbenchXXXXXX";
  if (!::mkdtemp(tmpl)) Die("mkdtemp");
  b.dir = tmpl;
  ::chmod(b.dir.c_str(), 0755);  // QEMU drops to the run-as user after opening its files
  fs::create_directories(b.path("hosts"));
  fs::create_directories(b.path("tmp"));
  ::setenv("TMPDIR", b.path("tmp").c_str(), 1);
  // The scratch bin directory goes first, so the backup hook written there is found before a
  // program of the same name. It need not exist yet; a search of PATH passes over missing
  // directories.
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (b.path("bin") + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
  // Set before the first command that can fail. It captures b by reference, which holds as long as
  // main runs. Children are killed together and then reaped; the scan for QEMUs comes last,
  // because a launcher ended by SIGKILL cannot stop its own. The directory is kept, since the
  // messages of Die point to logs in it.
  OnDie() = [&b] {
    for (const auto& p : Started()) (void)p->Kill(SIGKILL);
    for (const auto& p : Started()) (void)p->Wait();
    for (pid_t q : qemusOf(b)) ::kill(q, SIGKILL);  // those of killed launchers
    std::fprintf(stderr, "bench: logs kept in %s\n", b.dir.c_str());
  };
  Run({"ip", "link", "add", "name", b.bridge, "type", "bridge"});
  Run({"ip", "link", "set", b.bridge, "up"});

  const auto t0 = Clock::now();
  if (wanted(1)) startupMetric(b);
  // One function measures both metrics in the same rounds, so naming either one runs it and prints
  // both tables. The same holds for 3 and 4.
  if (wanted(2) || wanted(5)) shutdownMetric(b);
  if (wanted(3) || wanted(4)) tapMetric(b);
  if (wanted(6)) seedMetric(b);
  if (wanted(7)) backupMetric(b);
  if (wanted(8)) scaleMetric(b);
  if (wanted(9)) statusMetric(b);
  if (wanted(10)) incrementalMetric(b);
  if (wanted(11)) consoleMetric(b);
  // Each metric has stopped its guests by now, so anything found here was left behind. Unlike the
  // check in scaleMetric, this one covers whatever was selected to run.
  for (const auto& left : leftovers(b)) b.problems.push_back("at the end: " + left);

  utsname uts{};
  ::uname(&uts);
  Run({"qemu-system-x86_64", "--version"}, b.path("qemu-version"));
  std::string qemuVersion = ReadFile(b.path("qemu-version"));
  qemuVersion = qemuVersion.substr(0, qemuVersion.find('\n'));
  std::printf("\nvmkiln benchmarks: %u cores, Linux %s, %s, TCG guests; A and B interleaved in one run, %.0f s\n",
              std::thread::hardware_concurrency(), uts.release, qemuVersion.c_str(), MsSince(t0) / 1000);
  std::printf("Medians and 90th percentiles (nearest rank); A/B is the ratio of the medians.\n\n");
  b.table.Print(stdout);
  // Printed after the table, so the measurements are shown even when the run counts as failed.
  for (const auto& p : b.problems) std::printf("LEFT BEHIND %s\n", p.c_str());
  if (!b.problems.empty()) {
    std::printf("logs kept in %s\n", b.dir.c_str());
    return 1;
  }
  base::RemoveAll(b.dir);
  return 0;
}
