/* A bare QMP client's status query: the baseline of vmkiln --status.
 *
 *   bench_qmp_status SOCKET
 *
 * Connects, reads the greeting, negotiates, sends "query-status", prints its reply line and ends
 * with status 0 (1 on any failure). Plain C and the C library only. */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Reads until the buffer holds a line containing `needle`; 0 on success. */
static int readUntil(int fd, char *buf, size_t size, const char *needle) {
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, buf + have, size - 1 - have);
    if (n <= 0) return 1;
    have += (size_t)n;
    buf[have] = '\0';
    if (strstr(buf, needle) && buf[have - 1] == '\n') return 0;
    if (have == size - 1) have = 0;
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: bench_qmp_status SOCKET\n", stderr);
    return 2;
  }
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    perror("connect");
    return 1;
  }
  static const char caps[] = "{\"execute\":\"qmp_capabilities\"}\n";
  static const char query[] = "{\"execute\":\"query-status\"}\n";
  char buf[8192];
  if (readUntil(fd, buf, sizeof buf, "\"QMP\"")) return 1;
  if (write(fd, caps, sizeof caps - 1) != (ssize_t)(sizeof caps - 1)) return 1;
  if (readUntil(fd, buf, sizeof buf, "\"return\"")) return 1;
  if (write(fd, query, sizeof query - 1) != (ssize_t)(sizeof query - 1)) return 1;
  if (readUntil(fd, buf, sizeof buf, "\"status\"")) return 1;
  fputs(buf, stdout);
  return 0;
}
