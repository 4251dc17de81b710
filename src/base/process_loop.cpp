#include "base/process_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "base/fd.h"

namespace vmkiln::base {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto kGroupLook = std::chrono::milliseconds(50);

// A descriptor of the loop's own that becomes readable once `proc` has ended: a copy of its process
// descriptor, so that the Process keeps its own.
Result<asio::posix::stream_descriptor> endDescriptor(const loop::Executor& ex, const Process& proc) {
  const int copy = ::fcntl(proc.EndFd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail(SysError("dup", "process descriptor"));
  return asio::posix::stream_descriptor(ex, copy);
}

loop::Task<> readable(asio::posix::stream_descriptor& d) {
  co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

loop::Task<bool> groupGoneWithin(const Process& proc, Duration limit) {
  const auto deadline = Clock::now() + limit;
  while (proc.GroupRuns()) {
    if (Clock::now() >= deadline) co_return false;
    co_await loop::Sleep(kGroupLook);
  }
  co_return true;
}

}  // namespace

loop::Task<> AwaitEnd(Process& proc) {
  if (proc.Reaped()) co_return;
  const auto ex = co_await asio::this_coro::executor;
  auto end = endDescriptor(ex, proc);
  if (!end) {
    // Without a descriptor of its own the loop looks at the process now and then.
    while (!proc.AwaitEnd(Clock::now())) co_await loop::Sleep(kGroupLook);
    co_return;
  }
  co_await readable(*end);
}

loop::Task<> AwaitGroupEnd(const Process& proc) {
  while (proc.GroupRuns()) co_await loop::Sleep(kGroupLook);
}

loop::Task<bool> AwaitEndWithin(Process& proc, Duration limit) {
  auto r = co_await (AwaitEnd(proc) || loop::Sleep(limit));
  co_return r.index() == 0;
}

loop::Task<Result<ExitStatus>> RunWithOutput(ProcessSpec launch, std::function<void(std::string_view)> out,
                                             std::function<void(const std::shared_ptr<Process>&)> started) {
  const auto ex = co_await asio::this_coro::executor;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return Fail(SysError("pipe", ""));
  Fd reader(fds[0]), writer(fds[1]);
  // Only the loop's end is non-blocking. The program's end stays an ordinary pipe: a program that
  // writes faster than the loop reads waits for it, as it would for a terminal, instead of failing
  // with EAGAIN.
  if (const int flags = ::fcntl(reader.Get(), F_GETFL); flags < 0 || ::fcntl(reader.Get(), F_SETFL, flags | O_NONBLOCK) != 0)
    co_return Fail(SysError("fcntl", "pipe"));
  launch.stdoutFd = writer.Get();
  launch.stderrFd = writer.Get();
  auto made = Process::Start(launch);
  writer.Reset();  // the child has its own copy: the pipe ends when the child (and its children) close it
  VMKILN_CO_TRY(proc, std::move(made));
  if (started) started(proc);

  VMKILN_CO_TRY(end, endDescriptor(ex, *proc));
  asio::posix::stream_descriptor pipe(ex, reader.Release());

  char buf[16384];
  // Reads what the pipe holds now; false once it has ended.
  auto drain = [&]() -> bool {
    for (;;) {
      const ssize_t n = ::read(pipe.native_handle(), buf, sizeof buf);
      if (n > 0) {
        out(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);  // 0: end of output; another error ends it too
    }
  };
  bool open = true;
  while (open) {
    auto which = co_await (readable(pipe) || readable(end));
    if (which.index() == 0) {
      open = drain();
      continue;
    }
    (void)drain();  // the program has ended: what it wrote is in the pipe already
    break;
  }
  if (!open) co_await readable(end);
  co_return proc->Wait();
}

loop::Task<bool> EndGroup(const Process& proc, Duration grace, Duration killedWait) {
  if (!proc.GroupRuns()) co_return true;
  (void)::kill(-proc.Pid(), SIGTERM);
  bool gone = co_await groupGoneWithin(proc, grace);
  if (gone) co_return true;
  (void)::kill(-proc.Pid(), SIGKILL);
  gone = co_await groupGoneWithin(proc, killedWait);
  co_return gone;
}

}  // namespace vmkiln::base
