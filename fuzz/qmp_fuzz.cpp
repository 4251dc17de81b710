// libFuzzer target: the QMP client's reading of a connection, on bytes that stand for what QEMU
// writes. A real client object reads them from a socket pair: the line framing (65,536 bytes at
// most, CR LF, a last line without a line feed), the JSON decoding, and the reply, greeting and
// event passes with the routing of replies to waiting commands and of events to listeners (the
// drive-backup job's own, and one more). Nothing may crash, hang or leak, and every coroutine the
// reading starts on its io_context must end.
//
// Input: the bytes QEMU writes. An input that starts with a NUL byte and two more bytes HI LO
// stands for the rest of it led by 64,512 + ((HI * 256 + LO) mod 2,048) spaces (JSON white space),
// so that short inputs reach both sides of the line limit; only a few such inputs, each costly to
// read, are made, since mutations seldom touch the first byte.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "base/fd.h"
#include "qmp/drive_backup.h"
#include "qmp/qmp.h"

namespace vmkiln::qmp {
namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "qmp_fuzz: %s\n", what);
  std::abort();
}

constexpr size_t kRunBase = 64512;

std::string expand(std::string_view in) {
  if (in.size() < 3 || in[0] != '\0') return std::string(in);
  const size_t n = (static_cast<unsigned char>(in[1]) << 8 | static_cast<unsigned char>(in[2])) % 2048;
  std::string out(kRunBase + n, ' ');
  out.append(in.substr(3));
  return out;
}

}  // namespace

struct LineProbe {
  static void Run(const std::string& stream) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) broken("socketpair failed");
    base::Fd client(sv[0]), qemu(sv[1]);
    const int size = 1 << 20;
    (void)::setsockopt(qemu.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // QEMU's side: everything at once, then its end of stream. The client's own writes (the
    // capabilities command after a greeting) then fail at once instead of waiting for replies.
    size_t off = 0;
    while (off < stream.size()) {
      ssize_t n = ::send(qemu.Get(), stream.data() + off, stream.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) broken("the input does not fit the socket's buffer");
      off += static_cast<size_t>(n);
    }
    qemu.Reset();

    asio::io_context loop;
    {
      auto warn = [](const base::Error& e) {
        if (e.Text().empty()) broken("an error without text");
      };
      std::shared_ptr<QMP> q(new QMP(loop.get_executor(), "/run/vmkiln/fuzz/qmp.sock", std::chrono::seconds(5), warn));
      q->attach(std::move(client));
      auto jobs = BlockJobs::Create();
      for (const auto event : BlockJobs::kEvents)
        q->AddEventListener(std::string(event), [jobs](QMP&, const EventData& e) { return jobs->blockStatusHandler(e); });
      q->AddEventListener("SHUTDOWN", [](QMP&, const EventData& ev) -> base::Status {
        if (ev.data.contains("guest"))
          return base::Fail("guest shutdown at " + std::to_string(ev.timestamp.time_since_epoch().count()));
        return {};
      });
      // Two commands wait for their replies.
      auto first = std::make_shared<QMP::Pending>(q->executor);
      auto second = std::make_shared<QMP::Pending>(q->executor);
      q->requestID = 2;
      q->pending[1] = first;
      q->pending[2] = second;
      q->phase = QMP::Phase::ready;

      q->startReading();
      // Runs until nothing is left: the reading has ended, and so has every capabilities step it
      // started (their writes fail on the closed peer).
      loop.run();

      if (!q->Ended().IsSet()) broken("the reading did not end");
      if (q.use_count() > 1) broken("a coroutine of the client still holds it");
    }
  }
};

}  // namespace vmkiln::qmp

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vmkiln::qmp::LineProbe::Run(vmkiln::qmp::expand(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
