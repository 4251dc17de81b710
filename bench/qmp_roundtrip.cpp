// Round-trip time of QMP commands against a real QEMU (TCG, paused): connects with Connect and
// sends N "query-status" commands one after another on the loop, then prints the median, p90 and
// p99.
//
//   bench_qmp_roundtrip [N]        (default 2000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "../tests/support/qemu_process.h"
#include "base/loop.h"
#include "qmp/qmp.h"

using namespace std::chrono_literals;
using vmkiln::base::loop::Task;
using vmkiln::qmp::QMP;

namespace {

// QEMU's version as "MAJOR.MINOR.MICRO", from the return value of query-version.
std::string versionText(const nlohmann::json& v) {
  const auto qemu = v.value("qemu", nlohmann::json::object());
  return std::to_string(qemu.value("major", 0)) + "." + std::to_string(qemu.value("minor", 0)) + "." +
         std::to_string(qemu.value("micro", 0));
}

// Connects, warms both sides up and measures; the exit status.
Task<int> measure(const std::string& socket, const vmkiln::test::ChildProcess& qemu, int n) {
  // Background problems are printed until the measurement is done (the closed connection at the
  // end is one of them).
  // The reading outlives this frame, hence the shared flag.
  const auto measuring = std::make_shared<bool>(true);
  auto q = co_await QMP::Connect(socket, {qemu.Pid(), qemu.EndFd()}, 30s, [measuring](const vmkiln::base::Error& e) {
    if (*measuring) std::fprintf(stderr, "qmp: %s\n", e.Text().c_str());
  });
  if (!q) {
    std::fprintf(stderr, "connect: %s\n", q.error().Text().c_str());
    co_return 1;
  }
  // A few commands to warm up both sides.
  for (int i = 0; i < 20; i++) (void)co_await (*q)->SendCommand("query-status", nullptr);
  const auto version = co_await (*q)->SendCommand("query-version", nullptr);
  const std::string qemuVersion = version ? versionText(*version) : "?";
  int status = 0;
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n && status == 0; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = co_await (*q)->SendCommand("query-status", nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      std::fprintf(stderr, "query-status: %s\n", r.error().Text().c_str());
      status = 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (status == 0) {
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))]; };
    std::printf("qmp_roundtrip: %d x query-status against QEMU %s\n", n, qemuVersion.c_str());
    std::printf("  median %.1f us   p90 %.1f us   p99 %.1f us   max %.1f us\n", pct(0.5), pct(0.9), pct(0.99),
                us.back());
  }
  *measuring = false;
  (*q)->Close();
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (n <= 0) {
    std::fprintf(stderr, "usage: %s [N]\n", argv[0]);
    return 2;
  }
  char tmpl[] = "/tmp/qmbXXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string socket = dir + "/qmp.sock";
  int status = 1;
  {
    vmkiln::test::ChildProcess qemu({"qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-nodefaults",
                                     "-display", "none", "-S", "-qmp", "unix:" + socket + ",server,nowait"},
                                    dir + "/qemu.log");
    asio::io_context loop;
    asio::co_spawn(loop, measure(socket, qemu, n), [&](std::exception_ptr e, int s) {
      if (e) std::rethrow_exception(e);
      status = s;
    });
    // Runs until the measurement is done and the closed connection's reading has ended.
    loop.run();
    qemu.Kill();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
