#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/quote.h"

extern char** environ;

namespace vmkiln::base {
namespace {

bool executableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Owns the posix_spawn attribute and file-action objects for one start.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attrOk = false;
  bool actionsOk = false;
  ~SpawnSetup() {
    if (attrOk) posix_spawnattr_destroy(&attr);
    if (actionsOk) posix_spawn_file_actions_destroy(&actions);
  }
};

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

ExitStatus exitStatusOf(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signaled = true;
    st.signal = info.si_status;
  }
  return st;
}

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The state and process group of a process, from its /proc/PID/stat (a name under /proc).
struct GroupFacts {
  char state = 0;
  pid_t pgrp = 0;
};
std::optional<GroupFacts> groupFacts(const char* pid) {
  char path[sizeof "/proc//stat" + 256];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[512];
  const ssize_t n = ::read(fd.Get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "PID (COMM) STATE PPID PGRP ...": the command may hold anything, so the fields count from
  // its last parenthesis.
  const char* paren = std::strrchr(buf, ')');
  char state = 0;
  long ppid = 0, pgrp = 0;
  if (paren == nullptr || std::sscanf(paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) return std::nullopt;
  return GroupFacts{state, static_cast<pid_t>(pgrp)};
}

// Whether a process whose first thread has ended (a zombie in its stat) still has threads that run
// and hold what it holds: they are the other entries of its /proc/PID/task.
bool threadsLeft(const char* pid) {
  char path[sizeof "/proc//task" + 256];
  std::snprintf(path, sizeof path, "/proc/%s/task", pid);
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return false;
  int threads = 0;
  for (const dirent* e; (e = ::readdir(dir)) != nullptr && threads < 2;)
    if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) ++threads;
  ::closedir(dir);
  return threads > 1;
}

// Whether a process of group `pgid` still runs (one that has ended but is not reaped yet does not
// count, unless threads of it still run), from the processes' /proc/PID/stat; without /proc, whether the group has any process.
bool groupRuns(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return ::kill(-pgid, 0) == 0 || errno == EPERM;
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const auto facts = groupFacts(e->d_name);
    found = facts && facts->pgrp == pgid && ((facts->state != 'Z' && facts->state != 'X') || threadsLeft(e->d_name));
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::string SignalName(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string s = d;
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string ExitStatus::Text() const {
  if (signaled) return "signal: " + SignalName(signal);
  return "exit status " + std::to_string(code);
}

Status ExitStatus::AsStatus() const {
  if (Success()) return {};
  return Fail(Text());
}

Error CancelledError(std::string text) { return Error::WithErrno(std::move(text), ECANCELED); }

bool Cancelled(const Error& err) { return err.HasErrno(ECANCELED); }

Result<std::string> LookPathIn(const std::string& name, std::string_view path) {
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = path.find(':', i);
      if (j == std::string_view::npos) j = path.size();
      std::string_view dir = path.substr(i, j - i);
      i = j + 1;
      // An empty entry would mean the working directory to a shell. The launcher runs as root:
      // a program of that name in whatever directory it was started from must never run.
      if (dir.empty()) continue;
      std::string candidate = std::string(dir) + "/" + name;
      if (executableFile(candidate)) return candidate;
    }
  }
  return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
}

Result<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  return LookPathIn(name, path ? path : "");
}

Result<std::shared_ptr<Process>> Process::Start(const ProcessSpec& launch) {
  const std::string path = TRY(LookPath(launch.program));

  std::vector<std::string> argvS;
  argvS.reserve(launch.args.size() + 1);
  argvS.push_back(launch.program);
  argvS.insert(argvS.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv = cStrings(argvS);
  std::vector<char*> envp;
  if (launch.env) envp = cStrings(*launch.env);

  // The child's standard streams are installed from private copies above 2, so that one stream
  // given as another's number (stderrFd = 1, say) still means the launcher's descriptor.
  Fd copies[3];
  const int wanted[3] = {launch.stdinFd, launch.stdoutFd, launch.stderrFd};
  for (int i = 0; i < 3; ++i) {
    if (wanted[i] < 0) continue;
    copies[i].Reset(::fcntl(wanted[i], F_DUPFD_CLOEXEC, 3));
    if (!copies[i]) return Fail(Error::Sys("fork/exec", path, errno));
  }

  SpawnSetup s;
  int err = posix_spawnattr_init(&s.attr);
  if (err != 0) return Fail(Error::Sys("fork/exec", path, err));
  s.attrOk = true;
  err = posix_spawn_file_actions_init(&s.actions);
  if (err != 0) return Fail(Error::Sys("fork/exec", path, err));
  s.actionsOk = true;

  // An empty signal mask and the default action for every signal, whatever the launcher blocks,
  // ignores or handles.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  err = posix_spawnattr_setsigmask(&s.attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (err == 0 && launch.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    err = posix_spawnattr_setpgroup(&s.attr, 0);
  }
  if (err == 0) err = posix_spawnattr_setflags(&s.attr, flags);

  for (int i = 0; i < 3 && err == 0; ++i) {
    if (copies[i]) {
      err = posix_spawn_file_actions_adddup2(&s.actions, copies[i].Get(), i);
    } else if (i == 0 && launch.stdinNull) {
      err = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    }
  }
  if (err == 0 && !launch.dir.empty())
    err = posix_spawn_file_actions_addchdir_np(&s.actions, launch.dir.c_str());
  if (err != 0) return Fail(Error::Sys("fork/exec", path, err));

  pid_t pid = -1;
  err = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(),
                    launch.env ? envp.data() : environ);
  if (err != 0) return Fail(Error::Sys("fork/exec", path, err));

  // The child cannot be reaped by anyone else before this, so the pid still names it.
  auto pidfd = OpenPidfd(pid);
  if (!pidfd) {
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
    }
    return Fail(pidfd.error());
  }
  return std::shared_ptr<Process>(new Process(pid, std::move(*pidfd)));
}

Result<Fd> OpenPidfd(pid_t pid) {
  // Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++. The descriptor is
  // close-on-exec by itself.
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return Fail(SysError("pidfd_open", ""));
  return fd;
}

Result<ExitStatus> Process::Wait() {
  if (status) return *status;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd.Get()), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  if (r != 0) return Fail(Error::Sys("wait", "", errno));
  status = exitStatusOf(info);
  return *status;
}

bool Process::AwaitEnd(Clock::time_point deadline) {
  if (Reaped()) return true;
  for (;;) {
    // The process descriptor becomes readable when the process ends.
    pollfd p{pidfd.Get(), POLLIN, 0};
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ms = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
    }
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return Reaped().has_value();
    if (r == 0 && Clock::now() >= deadline) return false;
  }
}

bool Process::AwaitEnd(Cancellation* cancel) {
  if (Reaped()) return true;
  for (;;) {
    pollfd p[2] = {{pidfd.Get(), POLLIN, 0}, {cancel ? cancel->Descriptor() : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing to watch the stop with: the wait goes on as a plain one.
      return true;
    }
    // Its own end goes first: a program that has ended is not cut short.
    if (p[0].revents != 0) return true;
    if (p[1].revents != 0 && cancel->Asked()) return false;
  }
}

std::optional<ExitStatus> Process::Reaped() const { return status; }

Status Process::Kill(int sig) {
  if (sig == SIGKILL) killed = true;
  if (pidfdSendSignal(pidfd.Get(), sig) == 0) return {};
  // ESRCH: the process has ended (it may be a zombie or reaped already); nothing to do.
  if (errno == ESRCH) return {};
  return Fail(Error::Sys("kill", "", errno));
}

Status Process::KillGroup(int sig) {
  // While the leader is not reaped its pid cannot name another group; once it is, the group is
  // signalled only while a process of it runs, which keeps the number from being reused.
  if (!status || groupRuns(pid)) {
    if (sig == SIGKILL) killed = true;
    if (::kill(-pid, sig) != 0 && errno != ESRCH) return Fail(Error::Sys("kill", "", errno));
  }
  // A leader that has left the group (setpgid or setsid) still gets it.
  return Kill(sig);
}

bool Process::GroupRuns() const { return groupRuns(pid); }

std::optional<pid_t> ProcessGroupOf(pid_t pid) {
  const auto facts = groupFacts(std::to_string(pid).c_str());
  if (!facts || facts->state == 'Z' || facts->state == 'X') return std::nullopt;
  return facts->pgrp;
}

}  // namespace vmkiln::base
