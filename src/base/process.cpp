#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/fd.h"
#include "base/quote.h"

extern char** environ;

namespace vmkiln::base {
namespace {

bool executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Owns the posix_spawn attribute and file-action objects for one start.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnSetup() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
};

std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

ExitStatus exit_status_of(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signaled = true;
    st.signal = info.si_status;
  }
  return st;
}

// Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

std::string signal_name(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string s = d;
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string ExitStatus::text() const {
  if (signaled) return "signal: " + signal_name(signal);
  return "exit status " + std::to_string(code);
}

Status ExitStatus::error() const {
  if (success()) return {};
  return fail(text());
}

Result<std::string> look_path_in(const std::string& name, std::string_view path) {
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = path.find(':', i);
      if (j == std::string_view::npos) j = path.size();
      std::string dir(path.substr(i, j - i));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      if (executable_file(candidate)) return candidate;
      i = j + 1;
    }
  }
  return fail("exec: " + quote(name) + ": executable file not found in $PATH");
}

Result<std::string> look_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  return look_path_in(name, path ? path : "");
}

Result<std::shared_ptr<Process>> Process::start(const ProcessSpec& launch) {
  auto path = look_path(launch.program);
  if (!path) return fail(path.error());

  std::vector<std::string> argv_s;
  argv_s.reserve(launch.args.size() + 1);
  argv_s.push_back(launch.program);
  argv_s.insert(argv_s.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv = c_strings(argv_s);
  std::vector<char*> envp;
  if (launch.env) envp = c_strings(*launch.env);

  // The child's standard streams are installed from private copies above 2, so that one stream
  // given as another's number (stderr_fd = 1, say) still means the launcher's descriptor.
  Fd copies[3];
  const int wanted[3] = {launch.stdin_fd, launch.stdout_fd, launch.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (wanted[i] < 0) continue;
    copies[i].reset(::fcntl(wanted[i], F_DUPFD_CLOEXEC, 3));
    if (!copies[i]) return fail(Error::sys("fork/exec", *path, errno));
  }

  SpawnSetup s;
  int err = posix_spawnattr_init(&s.attr);
  if (err != 0) return fail(Error::sys("fork/exec", *path, err));
  s.attr_ok = true;
  err = posix_spawn_file_actions_init(&s.actions);
  if (err != 0) return fail(Error::sys("fork/exec", *path, err));
  s.actions_ok = true;

  // An empty signal mask and the default action for every signal, whatever the launcher blocks,
  // ignores or handles.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  err = posix_spawnattr_setsigmask(&s.attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (err == 0 && launch.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    err = posix_spawnattr_setpgroup(&s.attr, 0);
  }
  if (err == 0) err = posix_spawnattr_setflags(&s.attr, flags);

  for (int i = 0; i < 3 && err == 0; ++i) {
    if (copies[i]) {
      err = posix_spawn_file_actions_adddup2(&s.actions, copies[i].get(), i);
    } else if (i == 0 && launch.stdin_null) {
      err = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    }
  }
  if (err == 0 && !launch.dir.empty())
    err = posix_spawn_file_actions_addchdir_np(&s.actions, launch.dir.c_str());
  if (err != 0) return fail(Error::sys("fork/exec", *path, err));

  pid_t pid = -1;
  err = posix_spawn(&pid, path->c_str(), &s.actions, &s.attr, argv.data(),
                    launch.env ? envp.data() : environ);
  if (err != 0) return fail(Error::sys("fork/exec", *path, err));

  // The child cannot be reaped by anyone else before this, so the pid still names it.
  int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
    }
    return fail(Error::sys("pidfd_open", "", e));
  }
  // pidfd_open sets close-on-exec by itself.
  return std::shared_ptr<Process>(new Process(pid, pidfd));
}

Process::~Process() { ::close(pidfd_); }

Result<ExitStatus> Process::wait() {
  std::unique_lock lk(m_);
  while (!status_ && waiting_) reaped_.wait(lk);
  if (status_) return *status_;
  waiting_ = true;
  lk.unlock();

  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  const int err = errno;

  lk.lock();
  waiting_ = false;
  if (r == 0) status_ = exit_status_of(info);
  const std::optional<ExitStatus> st = status_;
  lk.unlock();
  reaped_.notify_all();
  if (!st) return fail(Error::sys("wait", "", err));
  return *st;
}

std::optional<ExitStatus> Process::status() const {
  std::lock_guard lk(m_);
  return status_;
}

Status Process::kill(int sig) {
  if (pidfd_send_signal(pidfd_, sig) == 0) return {};
  // ESRCH: the process has ended (it may be a zombie or reaped already); nothing to do.
  if (errno == ESRCH) return {};
  return fail(Error::sys("kill", "", errno));
}

}  // namespace vmkiln::base
