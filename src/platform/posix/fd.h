// UniqueFd: owns one POSIX file descriptor and closes it when destroyed.
// For the POSIX side of the platform layer and for POSIX-only tests and
// tools; code above the layer holds platform handles instead.
// Move-only. Not thread-safe; one owner at a time.
#ifndef TB_PLATFORM_POSIX_FD_H_
#define TB_PLATFORM_POSIX_FD_H_

#include <unistd.h>

#include <utility>

namespace tb::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tb::platform

#endif  // TB_PLATFORM_POSIX_FD_H_
