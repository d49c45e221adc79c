#include "platform/fdbudget.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/posix/fd.h"
#include "base/gate.h"
#include "base/soft_limit.h"

namespace tb::platform {
namespace {

using base_testing::SoftLimit;

// Holds descriptors until the lowest free number is `next` (or the table
// is full); released at destruction.
class Filler {
 public:
  void UpTo(int next) {
    for (;;) {
      UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd.valid() || fd.get() >= next) return;
      held_.push_back(std::move(fd));
    }
  }

 private:
  std::vector<UniqueFd> held_;
};

TEST(FdBudget, LinesFollowTheSoftLimit) {
  struct Case {
    rlim_t limit;
    int connection_line;  // first number a client socket may not get
    int file_line;        // first number a further file may not get
  };
  for (const Case& c : {Case{1024, 960, 704}, Case{256, 192, 128}, Case{64, 48, 32}}) {
    SCOPED_TRACE(c.limit);
    SoftLimit soft(c.limit);
    EXPECT_TRUE(FdWithin(c.connection_line - 1, FdShare::kConnection));
    EXPECT_FALSE(FdWithin(c.connection_line, FdShare::kConnection));
    EXPECT_TRUE(FdWithin(c.file_line - 1, FdShare::kFile));
    EXPECT_FALSE(FdWithin(c.file_line, FdShare::kFile));
  }
  EXPECT_FALSE(FdWithin(-1, FdShare::kConnection));
}

TEST(FdBudget, RoomIsAskedOfTheLowestFreeNumber) {
  SoftLimit soft(256);
  FdReserve reserve;
  Filler filler;
  filler.UpTo(127);
  EXPECT_TRUE(FdRoom(FdShare::kFile));
  filler.UpTo(128);
  EXPECT_FALSE(FdRoom(FdShare::kFile));
  EXPECT_TRUE(FdRoom(FdShare::kConnection));
  filler.UpTo(192);
  EXPECT_FALSE(FdRoom(FdShare::kConnection));
  // The kept-back numbers remain for the rest of the process.
  UniqueFd mine(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(mine.valid());
  filler.UpTo(1 << 30);  // now the table is full
  EXPECT_FALSE(FdRoom(FdShare::kConnection));
}

TEST(FdBudget, RaiseTakesTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 512) GTEST_SKIP() << "hard limit unsuitable here";
  SoftLimit soft(256);
  auto raised = RaiseFdLimit();
  ASSERT_TRUE(raised.ok()) << raised.error().message();
  EXPECT_EQ(*raised, before.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
}

// With the table full, the waiting connection is taken off through the
// reserve and closed in order (no reset), and the reserve comes back.
TEST(FdBudget, ShedWaitingUsesTheReserve) {
  SoftLimit soft(256);
  FdReserve reserve;
  UniqueFd ln(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ln.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ln.get(), 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(ln.get(), reinterpret_cast<sockaddr*>(&a), &len);
  UniqueFd clients[2] = {UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
                         UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};

  // Nothing waits yet: nothing to shed. (This also shows UBSan the types
  // used below: it checks a type the first time it meets it with pipe(2),
  // which fails at a full table and reads as a bad object.)
  EXPECT_FALSE(ShedWaiting(ln.get()).ok());
  Filler filler;
  filler.UpTo(1 << 30);

  // Twice: the reserve is back after the first.
  for (UniqueFd& client : clients) {
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(client.get(), "hello", 5, 0), 5);
    pollfd p{ln.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_LT(::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC), 0);
    EXPECT_EQ(errno, EMFILE);

    auto shed = ShedWaiting(ln.get());
    ASSERT_TRUE(shed.ok()) << shed.error().message();
    ASSERT_TRUE(shed->has_value());
    EXPECT_EQ((*shed)->String(), "127.0.0.1");
    char c;
    EXPECT_EQ(::recv(client.get(), &c, 1, 0), 0);  // an orderly end, not a reset
  }
}

TEST(ReportGate, OncePerPeriod) {
  using Clock = ReportGate::Clock;
  ReportGate gate(std::chrono::seconds(60));
  const Clock::time_point t0{std::chrono::hours(1)};
  struct Step {
    int at_seconds;
    bool open;
  };
  for (const Step& s : {Step{0, true}, Step{1, false}, Step{59, false}, Step{60, true}, Step{61, false},
                        Step{200, true}}) {
    SCOPED_TRACE(s.at_seconds);
    EXPECT_EQ(gate.Open(t0 + std::chrono::seconds(s.at_seconds)), s.open);
  }
}

}  // namespace
}  // namespace tb::platform
