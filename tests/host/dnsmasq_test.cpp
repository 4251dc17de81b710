// The hosts files as the host's dnsmasq reads them: a real dnsmasq watches the hosts directory and
// is asked over UDP with hand-built DNS queries.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "definition/names.h"
#include "host/hosts_file.h"

namespace vmkiln::host {

using definition::NIC;
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint16_t kTypeA = 1, kTypeAAAA = 28;

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The socket is
// gone on return so that dnsmasq can bind the number itself; 0 means the bind failed.
uint16_t freeUdpPort() {
  base::Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// One question for `name` of `type`; the answers' addresses as text, or nullopt when no reply
// came (dnsmasq not up yet).
std::optional<std::set<std::string>> query(uint16_t port, const std::string& name, uint16_t type) {
  static uint16_t nextId = 1;
  uint16_t id = nextId++;
  // DNS header: the id in network byte order, flags 0x0100 (recursion desired), one question, and
  // zero for the other three counts.
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // Each label goes out behind its length: "web" becomes 3 w e b, and start moves to 4, past the
  // size of 3, which ends the loop.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(uint8_t(dot - start));
    q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {uint8_t(type >> 8), uint8_t(type), 0, 1});

  base::Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A reply has 300 ms to arrive; without the limit a lost datagram would block recv for good and
  // eventually() could not ask again.
  timeval tv{0, 300000};
  setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connected UDP socket takes datagrams from this peer only, and a closed port can show up as
  // an error before the timeout runs out.
  if (connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  if (send(s.Get(), q.data(), q.size(), 0) != ssize_t(q.size())) return std::nullopt;
  uint8_t r[1500];
  ssize_t n = recv(s.Get(), r, sizeof r, 0);
  // Anything shorter than the 12-byte header, or carrying another query's id, counts as no reply.
  if (n < 12 || r[0] != q[0] || r[1] != q[1]) return std::nullopt;

  size_t len = size_t(n), pos = 12;
  // Moves pos past an encoded name. A length byte with both top bits set starts a two-byte
  // compression pointer, which ends the name; otherwise labels are stepped over up to the zero
  // length.
  auto skipName = [&] {
    while (pos < len) {
      uint8_t l = r[pos];
      if ((l & 0xc0) == 0xc0) {
        pos += 2;
        return;
      }
      pos += 1 + l;
      if (l == 0) return;
    }
  };
  int qd = r[4] << 8 | r[5], an = r[6] << 8 | r[7];
  for (int i = 0; i < qd; ++i) {
    skipName();
    pos += 4;
  }
  std::set<std::string> out;
  for (int i = 0; i < an && pos < len; ++i) {
    skipName();
    // Type, class, TTL and data length follow the name: 2 + 2 + 4 + 2 = 10 bytes, so the length
    // sits at offset 8.
    if (pos + 10 > len) break;
    uint16_t t = uint16_t(r[pos] << 8 | r[pos + 1]);
    uint16_t rdlen = uint16_t(r[pos + 8] << 8 | r[pos + 9]);
    pos += 10;
    if (pos + rdlen > len) break;
    char text[INET6_ADDRSTRLEN];
    if (t == kTypeA && rdlen == 4 && inet_ntop(AF_INET, r + pos, text, sizeof text)) out.insert(text);
    if (t == kTypeAAAA && rdlen == 16 && inet_ntop(AF_INET6, r + pos, text, sizeof text)) out.insert(text);
    pos += rdlen;
  }
  // An empty set is a reply without addresses, which callers can tell from nullopt.
  return out;
}

// dnsmasq in the foreground on 127.0.0.1, answering from the hosts directory only.
class Dnsmasq {
 public:
  Dnsmasq(const std::string& hostsdir, const std::string& log) : listenPort(freeUdpPort()) {
    std::vector<std::string> args = {"/usr/sbin/dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--port=" + std::to_string(listenPort),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--hostsdir=" + hostsdir,
                                     "--log-facility=-",
                                     "--log-queries",
                                     "--pid-file=",
                                     "--user=root"};
    pid = fork();
    if (pid == 0) {
      // Kills dnsmasq when the thread that forked it ends, even if the destructor never runs.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit keeps the child from running the parent's exit
      // handlers or flushing its copied stdio buffers.
      _exit(127);
    }
  }
  ~Dnsmasq() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st;
      // Reaps the child, so dnsmasq has ended before the test's directory is removed.
      waitpid(pid, &st, 0);
    }
  }
  uint16_t port() const { return listenPort; }

 private:
  uint16_t listenPort;
  pid_t pid = -1;
};

// Asks until `want` holds for the answer, up to a generous deadline.
template <class Pred>
bool eventually(Pred want) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (want()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/vkdXXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) fs::remove_all(path);
  }
};

TEST(Dnsmasq, ResolvesTheVmNameFromItsHostsFile) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  std::string dir = tmp.path, hostsdir = dir + "/hosts";
  fs::create_directory(hostsdir);
  {
    Dnsmasq dns(hostsdir, dir + "/dnsmasq.log");
    ASSERT_TRUE(eventually([&] { return query(dns.port(), "web", kTypeA).has_value(); }))
        << "dnsmasq did not answer; see " << dir << "/dnsmasq.log";
    EXPECT_EQ(query(dns.port(), "web", kTypeA), std::set<std::string>{});

    NIC nic;
    nic.network.addresses = {"192.0.2.10/24", "fd00::10/64"};
    HostsFile file;
    ASSERT_TRUE(file.Write(definition::HostsFilePath(hostsdir, "web", 1), HostsLines(nic, "web")));
    std::set<std::string> v4 = {"192.0.2.10"}, v6 = {"fd00::10"};
    // A timeout yields nullopt, which equals no set, so polling goes on until dnsmasq has picked
    // up the file. The expected addresses lack the prefix lengths set in the NIC.
    EXPECT_TRUE(eventually([&] { return query(dns.port(), "web", kTypeA) == v4; }));
    EXPECT_TRUE(eventually([&] { return query(dns.port(), "web", kTypeAAAA) == v6; }));

    ASSERT_TRUE(file.Release(0s));
    // Needs a real reply without addresses: a dnsmasq that had died would give nullopt and fail
    // here.
    EXPECT_TRUE(eventually([&] { return query(dns.port(), "web", kTypeA) == std::set<std::string>{}; }));
  }
}

}  // namespace
}  // namespace vmkiln::host
