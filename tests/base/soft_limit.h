// SoftLimit: sets the process's soft limit of open descriptors for the life
// of the object (tests of what happens when the table runs out).
#ifndef TB_TESTS_BASE_SOFT_LIMIT_H_
#define TB_TESTS_BASE_SOFT_LIMIT_H_

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace tb::base_testing {

class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit rl = saved_;
    rl.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace tb::base_testing

#endif  // TB_TESTS_BASE_SOFT_LIMIT_H_
