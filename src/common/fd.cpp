#include "common/fd.h"

#include <unistd.h>

namespace corvane {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // not retried on EINTR: Linux frees the number regardless
  fd_ = fd;
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace corvane
