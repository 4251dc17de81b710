/* The smallest QMP client that keeps a guest's monitor: the baseline of the launcher's memory.
 *
 *   bench_qmp_holder SOCKET
 *
 * Connects (retrying for up to 10 s), reads the greeting, negotiates, prints "ready" and then
 * reads until QEMU closes the connection. Plain C and the C library only. */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: bench_qmp_holder SOCKET\n", stderr);
    return 2;
  }
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  int fd = -1;
  for (int tries = 0; fd < 0; tries++) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) == 0) break;
    close(fd);
    fd = -1;
    if (tries == 10000) {
      perror("connect");
      return 1;
    }
    usleep(1000);
  }
  static const char caps[] = "{\"execute\":\"qmp_capabilities\"}\n";
  char buf[4096];
  size_t have = 0;
  int sent = 0;
  for (;;) { /* the greeting line, then the reply to qmp_capabilities */
    ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
    if (n <= 0) return 1;
    have += (size_t)n;
    buf[have] = '\0';
    if (!sent && strchr(buf, '\n')) {
      if (write(fd, caps, sizeof caps - 1) != (ssize_t)(sizeof caps - 1)) return 1;
      sent = 1;
      have = 0;
    } else if (sent && strstr(buf, "\"return\"")) {
      break;
    } else if (have == sizeof buf - 1) {
      have = 0;
    }
  }
  puts("ready");
  fflush(stdout);
  while (read(fd, buf, sizeof buf) > 0) {
  }
  return 0;
}
