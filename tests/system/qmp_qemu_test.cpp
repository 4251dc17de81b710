// The QMP client against a real QEMU (TCG, paused, no guest code needed).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qmp/drive_backup.h"
#include "qmp/qmp.h"
#include "support/netns.h"
#include "support/child.h"
#include "support/qemu_process.h"

namespace vmkiln::qmp {
namespace {

using namespace std::chrono_literals;
using testing::StartsWith;

class QemuQmp : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qmqXXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    src_ = dir_ + "/src.qcow2";
    // A disk with known contents: two patterned extents in an 8 MiB image.
    std::string out;
    ASSERT_EQ(test::Run({"qemu-img", "create", "-q", "-f", "qcow2", src_, "8M"}, &out), 0) << out;
    ASSERT_EQ(test::Run({"qemu-io", "-f", "qcow2", "-c", "write -P 0xab 0 1M", "-c", "write -P 0x5c 3M 512k", src_},
                        &out),
              0)
        << out;
    socket_ = dir_ + "/qmp.sock";
    qemu_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-nodefaults", "-display",
                                 "none", "-S", "-qmp", "unix:" + socket_ + ",server,nowait", "-drive",
                                 "node-name=drive0,file=" + src_ + ",if=none,format=qcow2"},
        dir_ + "/qemu.log");
    ASSERT_TRUE(qemu_->Started());
  }

  void TearDown() override {
    (void)Close(q_);
    q_.reset();
    if (qemu_) qemu_->Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string qemu_log() { return test::ReadFile(dir_ + "/qemu.log"); }

  std::string dir_, src_, socket_;
  std::unique_ptr<test::ChildProcess> qemu_;
  std::shared_ptr<QMP> q_;
};

TEST_F(QemuQmp, CommandsAndDriveBackup) {
  auto errs = std::make_shared<ErrorChannel>(16);
  // QEMU creates the socket some time after it starts: New waits for it.
  auto jobs = BlockJobs::Create();
  auto q = QMP::New(socket_, errs, 30s, jobs->Listeners());
  ASSERT_TRUE(q) << q.error().Text() << "\n" << qemu_log();
  q_ = *q;
  EXPECT_THAT(q_->Version(), StartsWith("10."));
  EXPECT_TRUE(q_->Reset());

  auto status = q_->SendCommand("query-status", nullptr);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(nlohmann::json::parse(*status).value("status", ""), "prelaunch");

  const std::string target = dir_ + "/backup.qcow2";
  auto backup = jobs->DriveBackup(*q_, "drive0", target, 60s);
  ASSERT_TRUE(backup) << backup.error().Text() << "\n" << qemu_log();
  std::string out;
  EXPECT_EQ(test::Run({"qemu-img", "compare", "-U", "-q", src_, target}, &out), 0) << out;
  std::string info;
  ASSERT_EQ(test::Run({"qemu-img", "info", "-U", "--output=json", target}, &info), 0) << info;
  EXPECT_EQ(nlohmann::json::parse(info).value("format", ""), "qcow2");

  // QEMU's own rejection comes back at once.
  auto missing = jobs->DriveBackup(*q_, "drive9", dir_ + "/none.qcow2", 60s);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), StartsWith("qmp: GenericError: "));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/none.qcow2"));

  // Nothing went wrong in the background.
  EXPECT_FALSE(errs->TryReceive());
}

}  // namespace
}  // namespace vmkiln::qmp
