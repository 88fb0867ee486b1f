#pragma once
// Test support: a stand-in for a node's RPC service on 127.0.0.1. Every
// envelope a client sends goes to the test's handler, which answers as it
// likes: in order, late, never, with garbage, or by ending the stream. Each
// stream is served by one task of the gRPC server, so a handler that waits
// delays that stream's later requests, as a node serving one connection in
// order does.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/errors/errors.h"
#include "util/sync/oneshot.h"

namespace protowire {
class OxapadMessage;
}  // namespace protowire

namespace infrastructure::network::rpcclient::rpcstub {

// What a handler may do on the stream it serves.
class Replier {
 public:
  virtual ~Replier() = default;
  // Writes one envelope; false once the stream is gone.
  virtual bool Send(const ::protowire::OxapadMessage& message) = 0;
  // Waits `d`, or less when the server stops; false when it stopped.
  virtual bool Wait(std::chrono::milliseconds d) = 0;
};

// What the stream does after the handler returns.
enum class Next {
  Continue,   // read the next request
  EndStream,  // end the stream with success: the client reads an end of stream
  Fail,       // end the stream with an error status
};

using Handler = std::function<Next(const ::protowire::OxapadMessage& request, Replier& reply)>;

// The answer of `request` whose envelope member follows the request's
// member (every request's response does), empty;
// false when the request is no request.
bool AnswerEmpty(const ::protowire::OxapadMessage& request, ::protowire::OxapadMessage& answer);

// Answers GetInfo with `serverVersion` and any other request with its empty
// response.
Handler NodeLike(std::string serverVersion);

class StubServer {
 public:
  // Listens on 127.0.0.1:`port`, or on a port the kernel picks for 0.
  static util::errors::Result<std::unique_ptr<StubServer>> Start(Handler handler, int port = 0);
  // Stops the server.
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Streams opened so far.
  int Streams() const { return streams_.load(); }
  // Streams ended so far, by the handler or by the client's half-close.
  int StreamsEnded() const { return ended_.load(); }

  // Wakes every waiting handler, ends every stream and stops listening.
  // Safe to repeat.
  void Stop();

  class impl;

 private:
  StubServer() = default;

  int port_ = 0;
  std::atomic<int> streams_{0};
  std::atomic<int> ended_{0};
  util::sync::OneShotSignal stopping_;
  std::unique_ptr<impl> impl_;
};

}  // namespace infrastructure::network::rpcclient::rpcstub
