#pragma once
// Test support: a hand-made HTTP/2 client for what a hostile peer sends and
// the transport library would never let its own client send (streams past
// the advertised limits, resets in a burst, messages trickled a byte at a
// time). It writes frames as told and records the frames the server sends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>

#include "util/sync/sync.h"

namespace infrastructure::network::netadapter::server::grpcserver::testutil {

class rawHTTP2Client {
 public:
  // Connects to 127.0.0.1:port; Connected tells whether it worked. Without
  // `ackSettings` the server's settings are never acknowledged, so its
  // advertised stream limit does not bind this client yet.
  explicit rawHTTP2Client(int port, bool ackSettings = true) : ackSettings_(ackSettings) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (!connected_) return;
    const int one = 1;
    (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reader_ = std::thread([this] { readLoop(); });
  }
  ~rawHTTP2Client() { Close(); }
  rawHTTP2Client(const rawHTTP2Client&) = delete;
  rawHTTP2Client& operator=(const rawHTTP2Client&) = delete;

  bool Connected() const { return connected_; }

  // Drops the connection at once.
  void Close() {
    if (fd_ >= 0) {
      (void)shutdown(fd_, SHUT_RDWR);
      if (reader_.joinable()) reader_.join();
      close(fd_);
      fd_ = -1;
    }
  }

  // The client preface and an empty SETTINGS frame.
  bool Preface() QEL_REQUIRES(!writeMu_) {
    static const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    return Write(preface + frame(kSettings, 0, 0, ""));
  }

  // A HEADERS frame opening stream `id` on `path` (a bidirectional gRPC
  // call).
  static std::string Headers(std::uint32_t id, const std::string& path) {
    std::string block;
    block += '\x83';                   // :method POST
    block += '\x86';                   // :scheme http
    block += literal(4, path);         // :path
    block += literal(1, "127.0.0.1");  // :authority
    block += literalNew("content-type", "application/grpc");
    block += literalNew("te", "trailers");
    return frame(kHeaders, kEndHeaders, id, block);
  }
  static std::string Reset(std::uint32_t id) {
    return frame(kRstStream, 0, id, std::string("\0\0\0\x08", 4));  // CANCEL
  }
  // A DATA frame with `bytes` of a stream's message data.
  static std::string Data(std::uint32_t id, const std::string& bytes) {
    return frame(kData, 0, id, bytes);
  }
  // One gRPC message: the uncompressed flag, the length and the bytes.
  static std::string Message(const std::string& serialized) {
    std::string out(1, '\0');
    const auto n = static_cast<std::uint32_t>(serialized.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    return out + serialized;
  }

  bool Write(const std::string& bytes) QEL_REQUIRES(!writeMu_) {
    util::sync::MutexLock lock(&writeMu_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Whether the server has ended stream `id` (trailers or a reset).
  bool StreamEnded(std::uint32_t id) QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    return ended_.count(id) > 0;
  }
  // Whether the server has closed the TCP connection.
  bool ClosedByServer() const { return closedByServer_.load(); }

 private:
  static constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6,
                                kGoAway = 7;
  static constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4, kAck = 1;

  static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t id,
                           const std::string& payload) {
    std::string out;
    const auto n = static_cast<std::uint32_t>(payload.size());
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((id >> shift) & 0xff);
    return out + payload;
  }
  // A literal header field without indexing, its name from the static
  // table; values here are shorter than 127 bytes.
  static std::string literal(std::uint8_t nameIndex, const std::string& value) {
    return std::string(1, static_cast<char>(nameIndex)) + static_cast<char>(value.size()) + value;
  }
  static std::string literalNew(const std::string& name, const std::string& value) {
    return std::string(1, '\0') + static_cast<char>(name.size()) + name +
           static_cast<char>(value.size()) + value;
  }

  void readLoop() QEL_REQUIRES(!mu_, !writeMu_) {
    std::string buf;
    char chunk[16384];
    while (true) {
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (n == 0) closedByServer_.store(true);
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
      while (buf.size() >= 9) {
        const std::size_t len = (std::size_t{static_cast<std::uint8_t>(buf[0])} << 16) |
                                (std::size_t{static_cast<std::uint8_t>(buf[1])} << 8) |
                                std::size_t{static_cast<std::uint8_t>(buf[2])};
        if (buf.size() < 9 + len) break;
        const auto type = static_cast<std::uint8_t>(buf[3]);
        const auto flags = static_cast<std::uint8_t>(buf[4]);
        const std::uint32_t id =
            ((static_cast<std::uint32_t>(static_cast<std::uint8_t>(buf[5])) & 0x7f) << 24) |
            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(buf[6])) << 16) |
            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(buf[7])) << 8) |
            static_cast<std::uint32_t>(static_cast<std::uint8_t>(buf[8]));
        const std::string payload = buf.substr(9, len);
        buf.erase(0, 9 + len);
        // Settings and pings are acknowledged, as a client must to keep the
        // connection.
        if (type == kSettings && (flags & kAck) == 0 && ackSettings_) {
          (void)Write(frame(kSettings, kAck, 0, ""));
        }
        if (type == kPing && (flags & kAck) == 0) (void)Write(frame(kPing, kAck, 0, payload));
        if (type == kRstStream || ((type == kHeaders || type == kData) && (flags & kEndStream))) {
          util::sync::MutexLock lock(&mu_);
          ended_.insert(id);
        }
        if (type == kGoAway) goAway_.store(true);
      }
    }
  }

  const bool ackSettings_;
  int fd_ = -1;
  bool connected_ = false;
  std::thread reader_;
  std::atomic<bool> closedByServer_{false};
  std::atomic<bool> goAway_{false};
  // Keeps the frames of the reader's acknowledgements whole.
  util::sync::Mutex writeMu_;
  util::sync::Mutex mu_;
  std::set<std::uint32_t> ended_ QEL_GUARDED_BY(mu_);
};

}  // namespace infrastructure::network::netadapter::server::grpcserver::testutil
