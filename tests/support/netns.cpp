/*
 * Moves the test process into network and mount namespaces of its own and changes links there by
 * running the ip tool. Ip and MakeBridge go through Run, which forks, executes the command and
 * collects its output and exit code. Most setup errors end the program, as tests that went on
 * could touch the network outside.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"

namespace vmkiln::test {

void EnterPrivateNetns() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "these tests need root (network namespaces, tap devices)\n");
    std::exit(1);
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    std::perror("unshare");
    std::exit(1);
  }
  // Mounts may be shared with the namespace outside; made private first, the changes to /sys below
  // stay in here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("mount --make-rprivate /");
    std::exit(1);
  }
  umount2("/sys", MNT_DETACH);
  // A sysfs mount shows the network namespace it was mounted from, so this has to follow unshare.
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    std::perror("mount sysfs");
    std::exit(1);
  }
  Ip({"link", "set", "lo", "up"});
}

int Run(const std::vector<std::string>& argv, std::string* out) {
  base::Fd reader, writer;
  if (out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    reader.Reset(fds[0]);
    writer.Reset(fds[1]);
  }
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (out) {
      dup2(writer.Get(), 1);
      dup2(writer.Get(), 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers the child copied from its parent.
    _exit(127);
  }
  if (out) {
    writer.Reset();
    out->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(reader.Get(), buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A command ended by SIGKILL, signal 9, gives 128 + 9 = 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (Run(argv, &out) != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    std::fprintf(stderr, "%sfailed: %s\n", cmd.c_str(), out.c_str());
    std::abort();
  }
}

void MakeBridge(const std::string& name) {
  Ip({"link", "add", "name", name, "type", "bridge"});
  Ip({"link", "set", name, "up"});
}

bool LinkExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

}  // namespace vmkiln::test
