#pragma once

// The client end of a node's RPC stream: one gRPC connection to the node's
// RPC listener carrying envelopes both ways over its one bidirectional
// stream. A client is used in one of two ways, never both:
//
//   - attached to a router (AttachRouter): a send task moves the router's
//     outgoing messages onto the stream and a receive task sorts what the
//     node sends into the router's incoming routes by command;
//   - synchronous posts (Post, PostAppMessage, PostJSON): one envelope out,
//     the next envelope in taken as the answer, whatever it is. One caller
//     posts at a time.
//
// A client is never reconnected: a broken stream is reported to the
// handlers, and whoever wants a new connection makes a new client.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/appmessage/message.h"
#include "infrastructure/network/netadapter/router/router.h"
#include "util/errors/errors.h"
#include "util/sync/sync.h"

namespace protowire {
class OxapadMessage;
}  // namespace protowire

namespace infrastructure::network::rpcclient::grpcclient {

namespace router = infrastructure::network::netadapter::router;

// Called with the error that ended an attached task.
using OnErrorHandler = std::function<void(const util::errors::Error&)>;
// Called when the node ended the stream.
using OnDisconnectedHandler = std::function<void()>;

// The node ended the stream cleanly: text "EOF".
const util::errors::Error& ErrEOF();

// The largest message sent or received, both ways.
inline constexpr int kMaxMessageSize = 1073741824;

class GRPCClient : public std::enable_shared_from_this<GRPCClient> {
 public:
  // Dials `address` (host, colon, port) in plaintext, waiting at most 5 s
  // for the connection to stand, then opens the stream (gzip, 1 GiB both
  // ways) with no deadline of its own. Errors: "error connecting to %s",
  // "error getting client stream for %s", each wrapping its cause.
  static util::errors::Result<std::shared_ptr<GRPCClient>> Connect(const std::string& address);

  GRPCClient(const GRPCClient&) = delete;
  GRPCClient& operator=(const GRPCClient&) = delete;
  // Cancels the stream if it is still open.
  ~GRPCClient();

  // Tears the connection down: a receive waiting on the stream returns, and
  // the attached receive task then ends without calling a handler. Safe to
  // repeat; never fails.
  util::errors::Result<void> Close();

  // Half-closes the stream: nothing more is sent, the node's answers still
  // arrive. Safe to repeat; never fails.
  util::errors::Result<void> Disconnect();

  // Set before AttachRouter; a handler may block (the typed client
  // reconnects inside one), holding up the task that called it.
  void SetOnErrorHandler(OnErrorHandler handler) QEL_EXCLUDES(handlersLock_);
  void SetOnDisconnectedHandler(OnDisconnectedHandler handler) QEL_EXCLUDES(handlersLock_);

  // Starts the send task ("GRPCClient.AttachRouter-sendLoop") and the
  // receive task ("GRPCClient.AttachRouter-receiveLoop"). At most once per
  // client. The first error of either task goes, in this order of rules: an
  // end of stream to the disconnected handler (if set) only; a closed route
  // half-closes the stream only; anything else to the error handler, or,
  // with none set, ends the process through the spawn function's fatal
  // path.
  void AttachRouter(std::shared_ptr<router::Router> router);

  // Sends `request` and returns the next envelope received. Errors: "error
  // sending the request to the RPC server", "error receiving the response
  // from the RPC server", each wrapping its cause. On a client attached to
  // a router the receive task takes every answer, so the posts refuse:
  // "the client is attached to a router".
  util::errors::Result<std::unique_ptr<::protowire::OxapadMessage>> Post(
      const ::protowire::OxapadMessage& request);

  // Post of a message's envelope, the answer converted back. Errors: "error
  // converting the request", Post's, "error converting the response".
  util::errors::Result<app::appmessage::MessagePtr> PostAppMessage(
      const app::appmessage::Message& message);

  // Post of an envelope given as JSON; the answer as one line of JSON with
  // every field (unset message fields as null). Errors: "error parsing the
  // request", Post's, "error parsing the response from the RPC server".
  util::errors::Result<std::string> PostJSON(const std::string& requestJSON);

  class stream;

 private:
  GRPCClient(std::unique_ptr<stream> s);

  util::errors::Result<void> send(const app::appmessage::Message& message);
  util::errors::Result<app::appmessage::MessagePtr> receive();
  void handleError(const util::errors::Error& err) QEL_EXCLUDES(handlersLock_);
  void sendLoop(const std::shared_ptr<router::Router>& r);
  void receiveLoop(const std::shared_ptr<router::Router>& r);

  const std::unique_ptr<stream> stream_;
  std::atomic<bool> attached_{false};
  // Guards the two handlers.
  util::sync::Mutex handlersLock_;
  OnErrorHandler onErrorHandler_ QEL_GUARDED_BY(handlersLock_);
  OnDisconnectedHandler onDisconnectedHandler_ QEL_GUARDED_BY(handlersLock_);
};

}  // namespace infrastructure::network::rpcclient::grpcclient
