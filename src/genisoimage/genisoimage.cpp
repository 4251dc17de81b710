#include "genisoimage/genisoimage.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/temp_dir.h"

namespace vmkiln::genisoimage {
namespace {

using base::Fail;
using base::Fd;
using base::Status;

// The tool's standard error is kept whole up to kKeepWhole bytes; beyond that only the first and
// the last kKeepEnd bytes are kept.
constexpr size_t kKeepEnd = 32 * 1024;
constexpr size_t kKeepWhole = 2 * kKeepEnd;

// A stream's text as far as it is kept: its head, its tail and the number of bytes seen.
class ClippedText {
 public:
  void Append(std::string_view s) {
    total += s.size();
    const size_t toHead = std::min(kKeepEnd - head.size(), s.size());
    head.append(s.substr(0, toHead));
    tail.append(s.substr(toHead));
    // Trimmed only once twice the kept size has piled up, so that each byte is moved about once.
    if (tail.size() > kKeepWhole) tail.erase(0, tail.size() - kKeepEnd);
  }

  std::string Text() const {
    if (total <= kKeepWhole) return head + tail;
    return head + "\n[... " + std::to_string(total - kKeepWhole) + " bytes left out ...]\n" +
           tail.substr(tail.size() - kKeepEnd);
  }

 private:
  std::string head, tail;
  uint64_t total = 0;
};

// A plain file name that the tool takes as a file in its working directory: not empty, not "."
// or "..", no slash, and no leading "-" (the tool has no end-of-options marker).
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.front() != '-';
}

Status makePipe(Fd& r, Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(base::SysError("pipe", ""));
  r.Reset(fds[0]);
  w.Reset(fds[1]);
  return {};
}

// Reads both pipes to their ends, at the same time so that the tool never blocks on either:
// standard output is dropped, standard error goes into `errText`. False when `cancel` is asked
// while `tool` runs; one that has ended by itself is read to the end all the same.
base::Result<bool> drain(const Fd& out, const Fd& err, ClippedText& errText, base::Process& tool,
                         base::Cancellation* cancel) {
  pollfd fds[3] = {{out.Get(), POLLIN, 0}, {err.Get(), POLLIN, 0}, {cancel ? cancel->Descriptor() : -1, POLLIN, 0}};
  int live = 2;
  char buf[65536];
  while (live > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(base::SysError("poll", ""));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(base::SysError("read", i == 0 ? "genisoimage stdout" : "genisoimage stderr"));
      if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --live;
      } else if (i == 1) {
        errText.Append({buf, static_cast<size_t>(n)});
      }
    }
    if (live == 0 || fds[2].revents == 0 || !cancel->Asked()) continue;
    if (!tool.AwaitEnd(base::Clock::now())) return false;
    // The tool's own end stands. Whatever it left running in its group goes, so that nothing holds
    // the pipes open; what the tool wrote is in them already.
    (void)tool.KillGroup(SIGKILL);
    fds[2].fd = -1;
  }
  return true;
}

// Runs genisoimage with `args` in `dir` and waits for its end, unless `cancel` is asked first: then
// the tool and whatever it started are killed.
Status runTool(std::vector<std::string> args, const std::string& dir, base::Cancellation* cancel) {
  const auto interrupted = [] { return Fail(base::CancelledError("genisoimage: interrupted")); };
  if (cancel && cancel->Asked()) return interrupted();
  Fd outR, outW, errR, errW;
  TRY(makePipe(outR, outW));
  TRY(makePipe(errR, errW));

  base::ProcessSpec launch;
  launch.program = "genisoimage";
  launch.args = std::move(args);
  launch.dir = dir;
  launch.stdinNull = true;
  launch.stdoutFd = outW.Get();
  launch.stderrFd = errW.Get();
  // A group of its own: a stop ends the tool together with anything it started.
  launch.ownProcessGroup = true;
  auto proc = base::Process::Start(launch);
  // Only the child may hold the write ends now, or the reads below would never see their end.
  outW.Close();
  errW.Close();
  if (!proc) return Fail(proc.error());

  ClippedText errText;
  const base::Result<bool> drained = drain(outR, errR, errText, **proc, cancel);
  // After a failed read the tool must not be left blocked on a full pipe: closing our ends makes
  // its writes fail instead.
  outR.Close();
  errR.Close();
  if ((drained && !*drained) || !(*proc)->AwaitEnd(cancel)) {
    (void)(*proc)->KillGroup(SIGKILL);
    (void)(*proc)->Wait();
    return interrupted();
  }
  const auto status = TRY((*proc)->Wait());
  if (!drained) return Fail(drained.error());
  if (status.Success()) return {};
  const int code = status.signaled ? -1 : status.code;
  return Fail("genisoimage: failed to run: " + std::to_string(code) + "\n" + errText.Text());
}

}  // namespace

Status Run(const std::string& volumeId, const std::string& out, const Files& files, const std::string& stageIn,
           base::Cancellation* cancel) {
  if (!base::paths::IsAbs(out))
    return Fail("genisoimage: output path " + base::Quote(out) + " is not absolute");
  for (const auto& [name, content] : files)
    if (!plainName(name)) return Fail("genisoimage: invalid file name " + base::Quote(name));

  const auto staging = TRY(base::TempDir::Make("genisoimage", stageIn));
  // From here on the staging directory goes with `staging`, whichever way the call returns.

  std::vector<std::string> args{"-input-charset", "utf-8", "-output", out, "-volid", volumeId,
                                "-joliet",        "-rock"};
  // The map yields its names in ascending byte order.
  for (const auto& [name, content] : files) {
    args.push_back(name);
    TRY(base::WriteFile(base::paths::Join({staging.Path(), name}), content));
  }
  return runTool(std::move(args), staging.Path(), cancel);
}

}  // namespace vmkiln::genisoimage
