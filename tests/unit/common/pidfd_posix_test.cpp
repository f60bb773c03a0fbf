#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "common/pidfd.hpp"
#include "common/system_support.hpp"
#include "support/eventually.hpp"

namespace common {
namespace {

// A child that waits to be killed; killed and reaped at the end unless reaped before.
class Sleeper {
 public:
  Sleeper() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Sleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  pid_t pid() const { return pid_; }
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

bool ends_within(const UniqueFd& pidfd, std::chrono::seconds limit) {
  return test_support::eventually([&] { return has_ended(pidfd); }, limit, std::chrono::milliseconds(1));
}

TEST(Pidfd, SignalsReachTheProcessAndItsEndIsSeenBeforeTheReap) {
  Sleeper child;
  ASSERT_GT(child.pid(), 0);
  const auto pidfd = open_pidfd(child.pid());
  ASSERT_TRUE(pidfd) << pidfd.error().describe();
  EXPECT_TRUE(signal_pidfd(*pidfd, 0));
  EXPECT_FALSE(has_ended(*pidfd));

  ASSERT_TRUE(signal_pidfd(*pidfd, SIGKILL));
  EXPECT_TRUE(ends_within(*pidfd, std::chrono::seconds(5)));
  const int status = child.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // Reaped: its pid may now be anyone's, and the pidfd still names it alone.
  const auto sent = signal_pidfd(*pidfd, SIGKILL);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, ESRCH);
  EXPECT_EQ(sent.error().context, "pidfd_send_signal");
}

TEST(Pidfd, NoProcessNoPidfd) {
  const auto pidfd = open_pidfd(-1);
  ASSERT_FALSE(pidfd);
  EXPECT_EQ(pidfd.error().context, "pidfd_open -1");
}

// The start-up check of kyr and brain_split must never refuse a kernel that
// has what they need, as every kernel these tests run on has.
TEST(Pidfd, ThisKernelHasWhatTheTreeNeeds) { EXPECT_EQ(missing_system_support(), std::nullopt); }

}  // namespace
}  // namespace common
