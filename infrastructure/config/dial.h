#pragma once

// Outbound TCP connections, direct or through a SOCKS5 proxy, and host
// lookups.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"
#include "util/mstime/duration.h"

namespace infrastructure::config {

// An open TCP connection; owns its socket.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& other) noexcept : fd_(other.Release()) {}
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives up ownership of the socket.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// (network, address, time-out) → connection. The network is "tcp", "tcp4" or
// "tcp6"; the address is host:port. The time-out bounds the whole set-up.
using DialFunc = std::function<util::errors::Result<Conn>(
    std::string_view network, std::string_view address, util::mstime::Duration timeout)>;

// A direct TCP dial.
util::errors::Result<Conn> DirectDial(std::string_view network, std::string_view address,
                                      util::mstime::Duration timeout);

// A dial through the SOCKS5 proxy at `proxyAddress` (host:port), asking it to
// connect to the address by name, with user name and password authentication
// when `user` is not empty. The password is never part of an error text.
DialFunc NewSOCKS5Dialer(std::string proxyAddress, std::string user, std::string password);

// The operating system's host lookup: the IP addresses of `host` as texts.
util::errors::Result<std::vector<std::string>> Lookup(std::string_view host);

}  // namespace infrastructure::config
