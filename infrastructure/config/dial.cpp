/*
 * Opens TCP connections under a single deadline, straight to a host or through a SOCKS5 proxy, and
 * turns host names into address texts. Each dial converts its time-out once into a fixed point in
 * time, and each wait on a socket measures what is left of it, so several addresses or handshake
 * steps share one budget. The proxy path first makes a direct connection to the proxy, then runs
 * the handshake on that socket and hands the same socket to the caller. A half-made connection is
 * closed by its owner whenever a step returns an error.
 */
#include "infrastructure/config/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "util/network/network.h"

namespace infrastructure::config {

namespace {

using Clock = std::chrono::steady_clock;
using util::errors::Error;
using util::errors::Result;

// The error number comes in by value, so building the text cannot change it even if an allocation
// touches errno.
Error sysError(const std::string& what, int err) {
  return Error::New(what + ": " + std::strerror(err));
}

int familyOf(std::string_view network) {
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return AF_UNSPEC;
}

// Rounds down to whole milliseconds, so 0.4 ms left counts as 0. The lower bound matters because
// poll takes a negative time-out as "wait forever"; the upper one (about 12 days) keeps the value
// within an int.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes.
Result<void> waitFor(int fd, short events, Clock::time_point deadline, const std::string& what) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, msLeft(deadline));
    // poll also wakes for errors and hang-ups that were not asked for, so success here only means
    // that the next call on the socket will not stall; that call reports the real outcome.
    if (n > 0) return util::errors::Ok();
    if (n == 0) return Error::New(what + ": i/o timeout");
    // A signal only restarts the wait, and the remaining time is computed afresh, so repeated
    // signals cannot stretch the deadline.
    if (errno != EINTR) return sysError(what, errno);
  }
}

// The socket starts non-blocking so that connect returns at once with EINPROGRESS and the wait can
// be limited by the deadline; a blocking connect would follow the kernel's own, much longer
// time-out.
Result<Conn> connectOne(const addrinfo& ai, Clock::time_point deadline, const std::string& what) {
  Conn conn(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!conn.Valid()) return sysError(what, errno);
  if (::connect(conn.Fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return sysError(what, errno);
    QEL_RETURN_IF_ERROR(waitFor(conn.Fd(), POLLOUT, deadline, what));
    // Writable means the attempt has ended, not that it worked. SO_ERROR holds the result: 0 for
    // connected, otherwise the reason, such as ECONNREFUSED.
    int soError = 0;
    socklen_t len = sizeof soError;
    if (getsockopt(conn.Fd(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0) return sysError(what, soError);
  }
  return conn;
}

// Tries the resolved addresses in the resolver's order and returns the first that connects. If
// none does, the caller gets the error of the last one tried.
Result<Conn> dialUntil(std::string_view network, std::string_view address,
                       Clock::time_point deadline) {
  const std::string what = "dial " + std::string(network) + " " + std::string(address);
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error::New(what + ": unknown network " + std::string(network));
  }
  QEL_ASSIGN_OR_RETURN(auto hp, util::network::SplitHostPort(address));
  addrinfo hints{};
  hints.ai_family = familyOf(network);
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc =
      getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &list);
  if (rc != 0) return Error::New(what + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  std::optional<Error> last;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto conn = connectOne(*ai, deadline, what);
    if (conn) {
      // Callers use blocking sockets; the deadline only bounded the set-up.
      const int flags = fcntl(conn->Fd(), F_GETFL);
      fcntl(conn->Fd(), F_SETFL, flags & ~O_NONBLOCK);
      return conn;
    }
    last = conn.error();
    // Once the time is used up, further addresses would only fail with a time-out too and hide the
    // present error.
    if (msLeft(deadline) == 0) break;
  }
  return last ? *last : Error::New(what + ": no addresses");
}

// A send may take only part of the data, so `done` marks where the next one starts. MSG_DONTWAIT
// is needed because dialUntil has put the socket back into blocking mode, where a plain send could
// outlast the deadline.
Result<void> sendAll(int fd, const std::vector<std::uint8_t>& data, Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    QEL_RETURN_IF_ERROR(waitFor(fd, POLLOUT, deadline, "socks5 write"));
    // MSG_NOSIGNAL: a proxy that hung up must give an error, not SIGPIPE.
    const ssize_t n =
        ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return sysError("socks5 write", errno);
    }
    done += static_cast<size_t>(n);
  }
  return util::errors::Ok();
}

// Never asks for more than the bytes still missing. Anything the target sends right behind the
// proxy's reply therefore stays in the socket for the caller.
Result<std::vector<std::uint8_t>> recvExactly(int fd, size_t count, Clock::time_point deadline) {
  std::vector<std::uint8_t> out(count);
  size_t done = 0;
  while (done < count) {
    QEL_RETURN_IF_ERROR(waitFor(fd, POLLIN, deadline, "socks5 read"));
    const ssize_t n = ::recv(fd, out.data() + done, count - done, MSG_DONTWAIT);
    if (n == 0) return Error::New("socks5 read: connection closed by proxy");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return sysError("socks5 read", errno);
    }
    done += static_cast<size_t>(n);
  }
  return out;
}

// Called only for non-zero codes, as 0 is success; codes above 8 share the default text.
const char* replyText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown failure";
  }
}

// The client side of a SOCKS5 CONNECT (RFC 1928) with optional user name and
// password authentication (RFC 1929). No Debian library offers a SOCKS client
// per connection, and the exchange is short:
//   greeting  05 n methods...           → 05 method
//   auth      01 ulen user plen pass    → 01 status       (method 02 only)
//   request   05 01 00 03 len host port → 05 rep 00 atyp bound-addr port
Result<void> socks5Handshake(int fd, const util::network::HostPort& target, const std::string& user,
                             const std::string& password, Clock::time_point deadline) {
  // The user name alone decides: with an empty one, the password is not sent.
  const bool withAuth = !user.empty();
  // Each length travels in a single byte, so 256 would be sent as 0 and the proxy would misread
  // what follows.
  if (user.size() > 255 || password.size() > 255) {
    return Error::New("socks5: user name or password longer than 255 bytes");
  }
  if (target.host.empty() || target.host.size() > 255) {
    return Error::New("socks5: host name must be 1 to 255 bytes");
  }
  int port = 0;
  try {
    port = std::stoi(target.port);
  } catch (...) {
    // Text that is no number, or one too large for an int, becomes -1 and is turned down by the
    // same range check as 70000.
    port = -1;
  }
  if (port < 0 || port > 65535) return Error::New("socks5: invalid port " + target.port);

  std::vector<std::uint8_t> greeting{5, 1, 0};
  // Offers two methods, 0 (no authentication) and 2 (user name and password); the proxy picks one.
  if (withAuth) greeting = {5, 2, 0, 2};
  QEL_RETURN_IF_ERROR(sendAll(fd, greeting, deadline));
  QEL_ASSIGN_OR_RETURN(auto choice, recvExactly(fd, 2, deadline));
  if (choice[0] != 5) return Error::New("socks5: unexpected protocol version");
  // A proxy may pick 0 although credentials were offered, and the login is then skipped. Picking 2
  // when it was not offered ends in the error branch below.
  if (choice[1] == 2 && withAuth) {
    std::vector<std::uint8_t> auth{1, static_cast<std::uint8_t>(user.size())};
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<std::uint8_t>(password.size()));
    auth.insert(auth.end(), password.begin(), password.end());
    QEL_RETURN_IF_ERROR(sendAll(fd, auth, deadline));
    QEL_ASSIGN_OR_RETURN(auto status, recvExactly(fd, 2, deadline));
    if (status[1] != 0) return Error::New("socks5: user name/password authentication failed");
  } else if (choice[1] != 0) {
    return Error::New("socks5: no acceptable authentication methods");
  }

  std::vector<std::uint8_t> request{5, 1, 0, 3, static_cast<std::uint8_t>(target.host.size())};
  request.insert(request.end(), target.host.begin(), target.host.end());
  // The port goes high byte first: 8080 is sent as 31, 144, since 31 * 256 + 144 = 8080.
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xff));
  QEL_RETURN_IF_ERROR(sendAll(fd, request, deadline));
  QEL_ASSIGN_OR_RETURN(auto head, recvExactly(fd, 4, deadline));
  if (head[0] != 5) return Error::New("socks5: unexpected protocol version");
  if (head[1] != 0) return Error::New(std::string("socks5: ") + replyText(head[1]));
  // The reply's address varies in length with its type, and type 3 puts a length byte in front of
  // the name.
  size_t boundLen = 0;
  switch (head[3]) {
    case 1:
      boundLen = 4;
      break;
    case 4:
      boundLen = 16;
      break;
    case 3: {
      QEL_ASSIGN_OR_RETURN(auto len, recvExactly(fd, 1, deadline));
      boundLen = len[0];
      break;
    }
    default:
      return Error::New("socks5: unknown address type in reply");
  }
  // The bound address and its two port bytes are not used but must be read, 6 bytes in all for
  // type 1; left in the socket, they would look like the target's first data.
  QEL_ASSIGN_OR_RETURN(auto bound, recvExactly(fd, boundLen + 2, deadline));
  return util::errors::Ok();
}

}  // namespace

Conn& Conn::operator=(Conn&& other) noexcept {
  // Without this check, a self-move would close the socket and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Conn> DirectDial(std::string_view network, std::string_view address,
                        util::mstime::Duration timeout) {
  return dialUntil(network, address, Clock::now() + timeout);
}

DialFunc NewSOCKS5Dialer(std::string proxyAddress, std::string user, std::string password) {
  return [proxyAddress = std::move(proxyAddress), user = std::move(user),
          password = std::move(password)](std::string_view network, std::string_view address,
                                          util::mstime::Duration timeout) -> Result<Conn> {
    // Taken before the proxy is dialled, so connecting and handshake share it: with 5 s, a connect
    // that takes 3 s leaves 2 s for the handshake.
    const auto deadline = Clock::now() + timeout;
    QEL_ASSIGN_OR_RETURN(auto target, util::network::SplitHostPort(address));
    QEL_ASSIGN_OR_RETURN(auto conn, dialUntil("tcp", proxyAddress, deadline));
    auto shaken = socks5Handshake(conn.Fd(), target, user, password, deadline);
    if (!shaken) {
      return shaken.error().Wrapf(util::errors::SourceLocation::current(),
                                  "socks connect %s %s->%s", network, proxyAddress, address);
    }
    return conn;
  };
}

Result<std::vector<std::string>> Lookup(std::string_view host) {
  addrinfo hints{};
  // Without a socket type, the resolver lists each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string name(host);
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Error::New("lookup " + name + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char buf[NI_MAXHOST] = {};
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      // An address that cannot be written as text is left out, so a successful result may hold
      // fewer entries than the resolver gave.
      continue;
    }
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  return out;
}

}  // namespace infrastructure::config
