/*
 * Tests dialling and lookup against real sockets on loopback. A small greeting server plays the
 * target, and reading its "hello" to the end proves that a connection carries data. The proxy
 * tests start a separate microsocks process for each test, wait until it accepts connections, and
 * stop it afterwards; where the program is not installed they are skipped.
 */
#include "infrastructure/config/dial.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"

extern char** environ;

namespace infrastructure::config {
namespace {

using namespace std::chrono_literals;
using util::testutil::ErrorText;

// A loopback server that greets each of `count` connections with "hello".
class GreetingServer {
 public:
  // Binds to port 0, so the kernel picks a free port, which getsockname then reads back. The
  // socket listens before the thread starts, so clients may connect as soon as the constructor
  // returns, even if accept has not run yet.
  explicit GreetingServer(int count) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        (void)::send(c, "hello", 5, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The shutdown wakes a thread still blocked in accept, which then fails and ends the loop.
  // Without it, the join would hang whenever fewer than `count` clients came.
  ~GreetingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Reads until the peer closes, which the greeting server does right after its five bytes. It
// relies on a blocking socket: a non-blocking one could return early with nothing.
std::string readAll(const Conn& conn) {
  std::string out;
  char buf[64];
  for (;;) {
    const ssize_t n = ::recv(conn.Fd(), buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(DialTest, DirectDialAndErrors) {
  GreetingServer server(1);
  auto conn = DirectDial("tcp", server.address(), 5s);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(readAll(*conn), "hello");

  // Relies on nothing listening on the chosen port, so that the kernel rejects the connection at
  // once.
  auto refused =
      DirectDial("tcp4", "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort()), 5s);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("refused"));
  // The network name is checked before any connection is made, so the server's single accept is
  // not needed here.
  EXPECT_THAT(DirectDial("udp", server.address(), 1s),
              ErrorText("dial udp " + server.address() + ": unknown network udp"));
  EXPECT_THAT(DirectDial("tcp", "no-port", 1s),
              ErrorText("address no-port: missing port in address"));
}

TEST(DialTest, LookupOfLocalhost) {
  auto addrs = Lookup("localhost");
  ASSERT_TRUE(addrs) << addrs.error().Message();
  EXPECT_THAT(*addrs, ::testing::Contains(::testing::AnyOf("127.0.0.1", "::1")));
  // A literal address needs no DNS and must come back exactly once.
  auto literal = Lookup("10.1.2.3");
  ASSERT_TRUE(literal);
  EXPECT_THAT(*literal, ::testing::ElementsAre("10.1.2.3"));
  // The resolver's own reason follows; it differs between a missing name and
  // a machine without DNS.
  EXPECT_THAT(Lookup("name.invalid"), ErrorText(::testing::StartsWith("lookup name.invalid: ")));
}

// A real SOCKS5 server on loopback: Debian's microsocks, when installed.
class SOCKS5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp at once and the test body does not run, but TearDown still does, with
    // `pid_` at 0.
    if (::access(QEL_MICROSOCKS, X_OK) != 0) GTEST_SKIP() << "microsocks is not installed";
    port_ = util::testutil::FreeLoopbackPort();
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {QEL_MICROSOCKS, "-i",   "127.0.0.1", "-p",  port,
                                     "-u",           "user", "-P",        "pass"};
    // The pointers refer to the strings inside `args`, so `args` must not change from here until
    // the spawn. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid_, QEL_MICROSOCKS, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Wait until it listens.
    for (int i = 0; i < 200; ++i) {
      // A successful probe connection is closed again at once. Refused probes return quickly, so
      // the 200 rounds amount to roughly two seconds of waiting.
      if (DirectDial("tcp", proxy(), 1s)) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "microsocks did not start";
  }
  void TearDown() override {
    // The guard is essential: kill with a pid of 0 would signal the test's own process group. The
    // waitpid after it collects the child, so no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  std::string proxy() const { return "127.0.0.1:" + std::to_string(port_); }

  pid_t pid_ = 0;
  int port_ = 0;
};

TEST_F(SOCKS5Test, ConnectsThroughTheProxy) {
  // Two greetings, one for each dial below: the first names the target by IP address, the second
  // by a host name that the proxy has to resolve.
  GreetingServer server(2);
  auto dial = NewSOCKS5Dialer(proxy(), "user", "pass");
  auto conn = dial("tcp", server.address(), 5s);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(readAll(*conn), "hello");
  conn = dial("tcp", "localhost:" + std::to_string(server.port()), 5s);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(readAll(*conn), "hello");
}

TEST_F(SOCKS5Test, WrongPasswordAndMissingAuthAreRefused) {
  // With a count of 0 nothing is ever accepted; both dials must fail at the proxy, before the
  // target matters.
  GreetingServer server(0);
  auto wrong = NewSOCKS5Dialer(proxy(), "user", "s3cret-wrong")("tcp", server.address(), 5s);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Message(), ::testing::HasSubstr("authentication failed"));
  EXPECT_THAT(wrong.error().Message(), ::testing::Not(::testing::HasSubstr("s3cret")));
  // An empty user name offers only the method without authentication, which this proxy, started
  // with a user and password, turns down.
  auto anonymous = NewSOCKS5Dialer(proxy(), "", "")("tcp", server.address(), 5s);
  ASSERT_FALSE(anonymous);
  EXPECT_THAT(anonymous.error().Message(), ::testing::HasSubstr("no acceptable authentication"));
}

TEST_F(SOCKS5Test, TargetThatRefusesIsReported) {
  auto refused = NewSOCKS5Dialer(proxy(), "user", "pass")(
      "tcp", "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort()), 5s);
  ASSERT_FALSE(refused);
  // Checks the prefix added around handshake errors, which names the proxy, and leaves the proxy's
  // own reason open.
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("socks connect tcp " + proxy()));
}

}  // namespace
}  // namespace infrastructure::config
