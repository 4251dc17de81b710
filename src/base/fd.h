#pragma once
// A move-only owner of a file descriptor. The destructor closes it and never throws.

#include <unistd.h>

#include <utility>

namespace vmkiln::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int owned) : fd(owned) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }

  int Get() const { return fd; }
  bool Valid() const { return fd >= 0; }
  explicit operator bool() const { return Valid(); }
  // Closes now and reports close(2)'s result: 0 or -1 with errno set.
  int Close() {
    int r = fd >= 0 ? ::close(fd) : 0;
    fd = -1;
    return r;
  }
  // Gives the descriptor up without closing it: the caller owns it now.
  int Release() { return std::exchange(fd, -1); }
  void Reset(int newFd = -1) {
    if (fd >= 0) ::close(fd);
    fd = newFd;
  }

 private:
  int fd = -1;
};

}  // namespace vmkiln::base
