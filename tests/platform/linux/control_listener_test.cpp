// The control channel's listening socket: access, the first-instance rule, stale sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/control_listener.h"
#include "support/harness.h"

namespace vexlo::platform {
namespace {

using test::TempDir;

// A Unix socket bound at `path`, listening or not; closed without removing the file.
int BoundSocket(const std::string& path, bool listening) {
  // Zero-initialised so sun_path stays NUL-terminated after the copy, as long as the path is
  // shorter than that field.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  // The caller owns the descriptor. Closing it leaves the socket file on disk, which is how the
  // stale-socket case gets its leftover file.
  return fd;
}

// The socket file must be mode 0666 for every user. It must also be removed when the listener
// leaves scope, even after ReleaseHandle has handed out the descriptor and the test has closed it.
TEST(ControlChannelListener, ListensOpenToAllAndRemovesItsSocket) {
  TempDir dir;
  std::string path = dir / "ctl.sock";
  {
    auto l = ListenControlChannel(path);
    ASSERT_TRUE(l) << l.error().String();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    int fd = l->ReleaseHandle();
    EXPECT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_FALSE(test::exists(path));
}

// A second listen on a path already served is refused with a fixed message and leaves the socket
// file in place. The same refusal applies to a listening socket bound directly with socket calls,
// which never takes the listener's lock.
TEST(ControlChannelListener, FirstInstanceWins) {
  TempDir dir;
  std::string path = dir / "ctl.sock";
  auto first = ListenControlChannel(path);
  ASSERT_TRUE(first);
  auto second = ListenControlChannel(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().String(), path + " is already served by another running process");
  EXPECT_TRUE(test::exists(path));

  // Also against a process that serves the path without our lock.
  std::string other = dir / "other.sock";
  int fd = BoundSocket(other, true);
  auto third = ListenControlChannel(other);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().String(), other + " is already served by another running process");
  ::close(fd);
}

// A bound socket that never listened, left behind after close, counts as stale and is replaced. A
// regular file at the path is refused and its contents stay untouched.
TEST(ControlChannelListener, StaleSocketIsReplacedAndOtherFilesAreLeftAlone) {
  TempDir dir;
  std::string stale = dir / "stale.sock";
  ::close(BoundSocket(stale, false));
  auto l = ListenControlChannel(stale);
  EXPECT_TRUE(l) << l.error().String();

  std::string plain = dir / "plain.sock";
  test::WriteFile(plain, "keep me");
  auto p = ListenControlChannel(plain);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().String(), plain + " exists and is not a socket");
  EXPECT_EQ(test::ReadFile(plain), "keep me");

  // A 120-character name appended to the temporary folder cannot fit a Unix socket address, so it
  // must be refused.
  EXPECT_FALSE(ListenControlChannel(dir / std::string(120, 'x')));
}

}  // namespace
}  // namespace vexlo::platform
