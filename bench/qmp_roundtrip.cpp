// Round-trip time of QMP commands against a real QEMU (TCG, paused): connects with New and
// sends N "query-status" commands one after another, then prints the median, p90 and p99.
//
//   bench_qmp_roundtrip [N]        (default 2000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/support/qemu_process.h"
#include "qmp/qmp.h"

using namespace std::chrono_literals;
using vmkiln::qmp::QMP;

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
  int status = 0;
  {
    vmkiln::test::ChildProcess qemu({"qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-nodefaults",
                                     "-display", "none", "-S", "-qmp", "unix:" + socket + ",server,nowait"},
                                    dir + "/qemu.log");
    // Background errors land here; the closed connection at the end is one of them.
    auto errs = std::make_shared<vmkiln::qmp::ErrorChannel>(16);
    auto q = QMP::New(socket, {qemu.Pid()}, errs, 30s);
    if (!q) {
      std::fprintf(stderr, "connect: %s\n", q.error().Text().c_str());
      status = 1;
    } else {
      // A few commands to warm up both sides.
      for (int i = 0; i < 20; i++) (void)(*q)->SendCommand("query-status", nullptr);
      std::vector<double> us;
      us.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n && status == 0; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = (*q)->SendCommand("query-status", nullptr);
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
        std::printf("qmp_roundtrip: %d x query-status against QEMU %s\n", n, (*q)->Version().c_str());
        std::printf("  median %.1f us   p90 %.1f us   p99 %.1f us   max %.1f us\n", pct(0.5), pct(0.9),
                    pct(0.99), us.back());
      }
      (void)(*q)->Close();
    }
    qemu.Kill();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
