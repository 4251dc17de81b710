// Cost of building a seed-like image through genisoimage::Run against running the genisoimage
// tool alone on the same files, already staged.
//
//   bench_seed_build [N]     (default 30)
//
// Four small files: network-config and meta-data as bytes, user-data and vendor-data as paths.
// A is Run (staging directory, copies, the tool with its output read through pipes, removal);
// B is the tool alone, started with the same arguments in a directory staged once beforehand,
// its output going to the null device. The two alternate, A,B,A,B,..., after one unmeasured
// round each; the medians, 90th percentiles and the ratio of the medians are printed.

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "genisoimage/genisoimage.h"

using namespace vmkiln;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_seed_build: %s\n", what.c_str());
  std::exit(1);
}

void must(const base::Status& st, const char* what) {
  if (!st) die(std::string(what) + ": " + st.error().Text());
}

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

const std::string kNetworkConfig =
    "version: 2\nethernets:\n  id0:\n    match:\n      macaddress: \"52:54:00:12:34:56\"\n"
    "    addresses: [192.0.2.10/24]\n    gateway4: 192.0.2.1\n    nameservers:\n"
    "      addresses: [192.0.2.1]\n";
const std::string kMetaData = "instance-id: web\nlocal-hostname: web\n";

std::string userData() {
  std::string s = "#cloud-config\nusers:\n  - name: admin\n    ssh_authorized_keys:\n      - ssh-ed25519 ";
  s += std::string(68, 'A') + " admin@host\npackages:\n";
  for (int i = 0; i < 20; ++i) s += "  - package" + std::to_string(i) + "\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 30;
  if (n < 1) die("usage: bench_seed_build [N]");

  auto work = base::TempDir::Make("seedbench");
  if (!work) die(work.error().Text());
  const std::string dir = work->Path();
  const std::string userPath = dir + "/user-data.yml", vendorPath = dir + "/vendor-data.yml";
  must(base::WriteFile(userPath, userData()), "user-data");
  must(base::WriteFile(vendorPath, "#cloud-config\nntp:\n  servers: [192.0.2.1]\n"), "vendor-data");

  const genisoimage::Files files{
      {"network-config", genisoimage::Bytes{kNetworkConfig}},
      {"meta-data", genisoimage::Bytes{kMetaData}},
      {"user-data", genisoimage::Path{userPath}},
      {"vendor-data", genisoimage::Path{vendorPath}},
  };

  // The same files, staged once for the tool alone.
  const std::string staged = dir + "/staged";
  if (::mkdir(staged.c_str(), 0700) != 0) die("mkdir " + staged);
  must(base::WriteFile(staged + "/network-config", kNetworkConfig), "stage");
  must(base::WriteFile(staged + "/meta-data", kMetaData), "stage");
  must(base::WriteFile(staged + "/user-data", userData()), "stage");
  must(base::WriteFile(staged + "/vendor-data", *base::ReadFile(vendorPath)), "stage");

  const std::string outA = dir + "/a.iso", outB = dir + "/b.iso";
  base::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  base::ProcessSpec alone;
  alone.program = "genisoimage";
  alone.args = {"-input-charset", "utf-8", "-output", outB, "-volid", "CIDATA", "-joliet", "-rock",
                "meta-data",      "network-config", "user-data", "vendor-data"};
  alone.dir = staged;
  alone.stdoutFd = null.Get();
  alone.stderrFd = null.Get();

  // Each build writes a new file, as a launch does: replacing one written a moment before would
  // add the file system's flush of the old one (ext4 flushes a file truncated to zero) to the time.
  auto runA = [&] {
    ::unlink(outA.c_str());
    const auto t0 = Clock::now();
    must(genisoimage::Run("CIDATA", outA, files), "Run");
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  auto runB = [&] {
    ::unlink(outB.c_str());
    const auto t0 = Clock::now();
    auto p = base::Process::Start(alone);
    if (!p) die(p.error().Text());
    auto st = (*p)->Wait();
    if (!st || !st->Success()) die("genisoimage alone failed");
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };

  runA();
  runB();
  std::vector<double> a, b;
  for (int i = 0; i < n; ++i) {
    a.push_back(runA());
    b.push_back(runB());
  }
  std::printf("bench_seed_build: %d rounds, A and B interleaved, 4 files\n", n);
  std::printf("  A genisoimage::Run      median %7.3f ms   p90 %7.3f ms\n", at(a, 0.5), at(a, 0.9));
  std::printf("  B genisoimage alone     median %7.3f ms   p90 %7.3f ms\n", at(b, 0.5), at(b, 0.9));
  std::printf("  A/B median ratio %.3f   (A - B median %+.3f ms)\n", at(a, 0.5) / at(b, 0.5),
              at(a, 0.5) - at(b, 0.5));
  return 0;
}
