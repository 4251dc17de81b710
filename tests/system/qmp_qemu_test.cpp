// The QMP client against a real QEMU (TCG, paused, no guest code needed), on a loop run by the
// test's thread.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qmp/drive_backup.h"
#include "qmp/qmp.h"
#include "support/child.h"
#include "support/loop.h"
#include "support/netns.h"
#include "support/qemu_process.h"

namespace vmkiln::qmp {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::StartsWith;

// Starts a paused QEMU on a small patterned disk and drives it through one QMP session: connect,
// reset, query, backup, a rejected backup, quit. The test's thread runs the loop, so replies and
// events are handled only inside loop.Run, Until or Drain. The listeners are handed to Connect,
// which is why BlockJobs has to exist before the connection does. The fixture keeps the client,
// the process and the warnings, and the last check expects that no warning came in the whole
// session.
class QemuQmp : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qmqXXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
    src = dir + "/src.qcow2";
    // A disk with known contents: two patterned extents in an 8 MiB image.
    std::string out;
    ASSERT_EQ(test::Run({"qemu-img", "create", "-q", "-f", "qcow2", src, "8M"}, &out), 0) << out;
    // Fills 0 to 1 MiB with 0xab and 3 to 3.5 MiB with 0x5c. The rest reads as zeros, so a copy
    // with misplaced data would not compare equal.
    ASSERT_EQ(test::Run({"qemu-io", "-f", "qcow2", "-c", "write -P 0xab 0 1M", "-c", "write -P 0x5c 3M 512k", src},
                        &out),
              0)
        << out;
    socket = dir + "/qmp.sock";
    // With nowait QEMU starts without waiting for a client on the socket. The node name drive0 is
    // what the backup below asks for.
    qemu = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-nodefaults", "-display",
                                 "none", "-S", "-qmp", "unix:" + socket + ",server,nowait", "-drive",
                                 "node-name=drive0,file=" + src + ",if=none,format=qcow2"},
        dir + "/qemu.log");
    ASSERT_TRUE(qemu->Started());
  }

  void TearDown() override {
    // q is null when Connect failed. The client is closed and released before the loop is drained,
    // and QEMU is killed only after that.
    if (q) q->Close();
    q.reset();
    loop.Drain();
    if (qemu) qemu->Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string qemuLog() { return test::ReadFile(dir + "/qemu.log"); }

  std::string dir, src, socket;
  std::unique_ptr<test::ChildProcess> qemu;
  test::Loop loop;
  std::vector<std::string> warnings;
  std::shared_ptr<QMP> q;
};

TEST_F(QemuQmp, CommandsEventsAndDriveBackup) {
  auto jobs = BlockJobs::Create();
  std::vector<Listener> listeners;
  for (const auto event : BlockJobs::kEvents)
    listeners.push_back({std::string(event), [jobs](QMP&, const EventData& e) { return jobs->blockStatusHandler(e); }});
  int resets = 0;
  listeners.push_back({"RESET", [&resets](QMP&, const EventData&) {
                         resets++;
                         return base::Status{};
                       }});
  // QEMU creates the socket some time after it starts: Connect waits for it.
  auto made = loop.Run(QMP::Connect(socket, {qemu->Pid(), qemu->EndFd()}, 30s,
                                    [this](const base::Error& e) { warnings.push_back(e.Text()); },
                                    std::move(listeners)));
  ASSERT_TRUE(made) << made.error().Text() << "\n" << qemuLog();
  q = *made;
  EXPECT_TRUE(loop.Run(q->Reset()));
  // The reply to the command and the RESET event are separate messages, so the count may still be
  // 0 when Reset returns.
  loop.Until([&] { return resets == 1; }, "no RESET event");

  auto status = loop.Run(q->SendCommand("query-status", nullptr));
  ASSERT_TRUE(status) << status.error().Text();
  // This is QEMU's state under -S until the guest is first told to run; the reset does not change
  // it.
  EXPECT_EQ(status->value("status", ""), "prelaunch");

  const std::string target = dir + "/backup.qcow2";
  auto backup = loop.Run(jobs->DriveBackup(*q, "drive0", target, 60s));
  ASSERT_TRUE(backup) << backup.error().Text() << "\n" << qemuLog();
  std::string out;
  // QEMU still has the source open, and -U lets qemu-img read an image another process has locked.
  // Exit status 0 means equal contents, 1 means a difference.
  EXPECT_EQ(test::Run({"qemu-img", "compare", "-U", "-q", src, target}, &out), 0) << out;
  std::string info;
  ASSERT_EQ(test::Run({"qemu-img", "info", "-U", "--output=json", target}, &info), 0) << info;
  // The comparison sees only guest data, so a raw copy would have passed it too.
  EXPECT_EQ(nlohmann::json::parse(info).value("format", ""), "qcow2");

  // QEMU's own rejection comes back at once.
  auto missing = loop.Run(jobs->DriveBackup(*q, "drive9", dir + "/none.qcow2", 60s));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), StartsWith("qmp: GenericError: "));
  EXPECT_FALSE(std::filesystem::exists(dir + "/none.qcow2"));

  // QEMU ending closes its end: the reading ends, quietly.
  EXPECT_TRUE(loop.Run(q->SendCommand("quit", nullptr)));
  loop.Until([&] { return q->Ended().IsSet(); }, "the reading did not end with QEMU");
  EXPECT_THAT(warnings, ElementsAre());
}

}  // namespace
}  // namespace vmkiln::qmp
