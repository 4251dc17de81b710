// The guest agent around a backup's copies, with the built launcher and the fake QEMU, whose fake
// agent answers as a test needs: the freeze before the copies' instant, the thaw right after,
// what the hook is told, and what becomes of a freeze or a thaw the agent never answers (bounded,
// thawed or reported, and the guest runs on).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/http_recorder.h"
#include "support/netns.h"
#include "system/launcher.h"

namespace vmkiln::test {
namespace {

using testing::HasSubstr;
namespace fs = std::filesystem;

std::string vmkilnSays(const std::vector<std::string>& args) {
  Child c(VMKILN_BINARY, args);
  (void)c.Finish();
  return c.Output();
}

// Where `line` stands in `lines`; lines.size() when it is not there.
size_t at(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST(GuestAgent, TheGuestIsFrozenForTheCopiesInstantAndAlwaysThawed) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> agent;  // the fake agent's environment
    std::string quiesced;                      // BACKUP_QUIESCED
    std::vector<std::string> warnings;         // the launcher's lines, in order
    // What the backup asked the agent, in order; each thaw is followed by a guest-fsfreeze-status.
    std::vector<std::string> agentLog;
    std::string status;                        // --status's guest agent line
  };
  const std::string crash = "the copies are crash-consistent";
  const Case cases[] = {
      {"the agent answers",
       {{"FAKE_AGENT", "ok"}},
       "1",
       {},
       {"agent guest-sync-delimited", "agent guest-fsfreeze-freeze", "agent guest-fsfreeze-thaw"},
       "guest agent: running, filesystems thawed, addresses 192.0.2.10/24 2001:db8::10/64"},
      {"no agent in the guest",
       {{"FAKE_AGENT", ""}},
       "0",
       {"warning: vm: backup: the guest agent is not running in the guest (its port is closed): " + crash},
       {},
       "guest agent: not running in the guest (its port is closed)"},
      {"a freeze never answered",
       {{"FAKE_AGENT", "freeze=silent"}},
       "0",
       {"warning: vm: backup: the guest's filesystems were not frozen, " + crash +
        ": qga: guest-fsfreeze-freeze: no answer within 1 s"},
       {"agent guest-sync-delimited", "agent guest-fsfreeze-freeze", "agent guest-fsfreeze-thaw"},
       "guest agent: running, filesystems thawed, addresses 192.0.2.10/24 2001:db8::10/64"},
      {"a thaw never answered, twice",
       {{"FAKE_AGENT", "thaw=silent"}, {"FAKE_AGENT_THAWS", "2"}},
       "1",
       {"warning: vm: backup: the guest has not said that its filesystems are thawed (\"frozen\"): asking again "
        "every 1 s",
        "warning: vm: backup: the guest's filesystems are thawed"},
       {"agent guest-sync-delimited", "agent guest-fsfreeze-freeze", "agent guest-fsfreeze-thaw",
        "agent guest-fsfreeze-thaw", "agent guest-fsfreeze-thaw"},
       "guest agent: running, filesystems thawed, addresses 192.0.2.10/24 2001:db8::10/64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRecorder http;
    Scratch s;
    s.MakeDisk("disk.qcow2");
    fs::create_directories(s.Path("backups"));
    s.WriteProgram("backup", "#!/bin/sh\necho \"$2 $BACKUP_QUIESCED\" >> DIR/hook.log\n");
    s.WriteDefinition(R"(
enable-kvm: false
shutdown-timeout: 0
guest-agent: true
guest-agent-timeout: 1
drives: [{file: disk.qcow2, format: qcow2, backup: true}]
nics: [{tap: {bridge: BRIDGE, mac-address: 52:54:00:12:34:56}}]
backup-dir: DIR/backups
backup-config: hooks.conf
healthchecks-ping-url: )" + http.Url("/ping/") + R"(
)");
    const std::string log = s.Path("qemu.log");
    auto env = c.agent;
    env["FAKE_QEMU_MODE"] = "qmp";
    env["FAKE_QEMU_LOG"] = log;
    Guest vmkiln(s, {.env = FakeQemu(s, env)});
    ASSERT_TRUE(vmkiln.Up());

    Child backup(VMKILN_BINARY, {"--backup", s.name});
    EXPECT_EQ(backup.Finish().Text(), "exit status 0") << backup.Output();
    EXPECT_EQ(ReadFile(s.Path("hook.log")), s.name + "_1 " + c.quiesced + "\n");
    // A thaw asked for again goes on beside the guest's life, which goes on: the guest runs.
    for (const auto& w : c.warnings) EXPECT_TRUE(vmkiln.WaitErr(w + "\n", 30s)) << w;

    // (Read before --status, which asks the agent too.)
    // Another test's vmkiln --list asks every guest of the host for its status, and the agent for its
    // file systems and addresses: those questions are left out.
    std::vector<std::string> agentLog, all = Lines(ReadFile(log));
    size_t thaws = 0, statusesAfterThaw = 0;
    for (const auto& l : all) {
      if (!l.starts_with("agent ")) continue;
      if (l == "agent guest-fsfreeze-thaw") ++thaws, statusesAfterThaw = 0;
      if (l == "agent guest-fsfreeze-status") ++statusesAfterThaw;
      if (l != "agent guest-fsfreeze-status" && l != "agent guest-network-get-interfaces") agentLog.push_back(l);
    }
    EXPECT_EQ(agentLog, c.agentLog);
    if (thaws > 0) {
      EXPECT_GE(statusesAfterThaw, 1u) << "the guest is asked whether it is thawed";
    }
    // The freeze comes before the copies' command, the thaw after it.
    if (!c.agentLog.empty()) {
      EXPECT_LT(at(all, "agent guest-fsfreeze-freeze"), at(all, "drive-backup"));
      EXPECT_GT(at(all, "agent guest-fsfreeze-thaw"), at(all, "drive-backup"));
    }
    const std::string status = vmkilnSays({"--status", s.name});
    EXPECT_THAT(status, HasSubstr("state: running\n"));
    EXPECT_THAT(Lines(status), testing::Contains(c.status));
    EXPECT_THAT(vmkilnSays({"--status", s.name}),
                HasSubstr(c.quiesced == "1" ? " ok (full, quiesced)\n" : " ok (full)\n"));

    vmkiln.Signal(SIGTERM);
    EXPECT_EQ(vmkiln.Finish().Text(), "exit status 143");
    std::string expected;
    for (const auto& w : c.warnings) expected += w + "\n";
    EXPECT_EQ(vmkiln.err, expected);
    ExpectReleased(s, vmkiln.qemu);
    EXPECT_FALSE(fs::exists("/run/vmkiln/" + s.name + "/qga.sock")) << "the agent's socket goes with QEMU";
  }
}

}  // namespace
}  // namespace vmkiln::test
