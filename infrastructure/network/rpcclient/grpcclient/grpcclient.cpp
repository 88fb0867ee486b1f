#include "infrastructure/network/rpcclient/grpcclient/grpcclient.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "infrastructure/network/netadapter/server/grpcserver/status_names.h"
#include "infrastructure/network/rpcclient/grpcclient/json.h"
#include "infrastructure/network/rpcclient/grpcclient/log.h"
#include "messages.pb.h"

namespace infrastructure::network::rpcclient::grpcclient {

namespace errors = util::errors;
namespace appmessage = app::appmessage;
namespace protowire = infrastructure::network::netadapter::server::grpcserver::protowire;
using Envelope = ::protowire::OxapadMessage;

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);

errors::Error statusError(grpc::StatusCode code, const std::string& message) {
  return errors::Error::Newf(
      "rpc error: code = %s desc = %s",
      infrastructure::network::netadapter::server::grpcserver::StatusCodeName(
          static_cast<int>(code)),
      message);
}

}  // namespace

const errors::Error& ErrEOF() {
  static const errors::Error err = errors::Error::New("EOF");
  return err;
}

// The open stream with its call and channel. The stream carries raw bytes
// that are parsed here, so that an envelope that does not parse is an error
// of its own while the call goes on, rather than a failed read whose
// status would only come once the node ends the call. One Read and one write-side
// operation may run at once: reads belong to one task, while writes, the
// half-close and the final status are serialised by writeLock_, because the
// half-close may come from any task and gRPC allows only one write-side
// operation at a time.
class GRPCClient::stream {
 public:
  stream(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<grpc::ClientContext> ctx,
         std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> rw)
      : channel_(std::move(channel)), ctx_(std::move(ctx)), rw_(std::move(rw)) {}

  // Freed by the last user, when no Read or write runs any more: the call
  // is cancelled so that collecting its status cannot wait on the node.
  ~stream() {
    ctx_->TryCancel();
    util::sync::MutexLock lock(&writeLock_);
    if (!finished_) (void)rw_->Finish();
    rw_.reset();
    ctx_.reset();
    channel_.reset();
  }

  errors::Result<void> Send(const Envelope& envelope) QEL_REQUIRES(!writeLock_) {
    util::sync::MutexLock lock(&writeLock_);
    if (writesDone_ || finished_) return ErrEOF();
    grpc::ByteBuffer serialized;
    bool ownBuffer = false;
    if (!grpc::SerializationTraits<Envelope>::Serialize(envelope, &serialized, &ownBuffer).ok()) {
      return errors::Error::New("the envelope cannot be serialised");
    }
    if (rw_->Write(serialized)) return errors::Ok();
    if (closed_.load()) return canceled();
    return ErrEOF();
  }

  // ErrEOF when the node ended the stream with success, else the status.
  errors::Result<void> Recv(Envelope& out) QEL_REQUIRES(!writeLock_) {
    grpc::ByteBuffer received;
    if (rw_->Read(&received)) {
      if (grpc::SerializationTraits<Envelope>::Deserialize(&received, &out).ok()) {
        return errors::Ok();
      }
      return statusError(grpc::StatusCode::INTERNAL,
                         "grpc: failed to unmarshal the received message");
    }
    if (closed_.load()) return canceled();
    util::sync::MutexLock lock(&writeLock_);
    if (!finished_) {
      status_ = rw_->Finish();
      finished_ = true;
    }
    if (status_.ok()) return ErrEOF();
    return statusError(status_.error_code(), status_.error_message());
  }

  void CloseSend() QEL_REQUIRES(!writeLock_) {
    util::sync::MutexLock lock(&writeLock_);
    if (writesDone_ || finished_) return;
    writesDone_ = true;
    (void)rw_->WritesDone();
  }

  void Close() {
    closed_.store(true);
    ctx_->TryCancel();
  }
  bool Closed() const { return closed_.load(); }

 private:
  static errors::Error canceled() {
    return statusError(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> rw_;
  std::atomic<bool> closed_{false};
  // Guards the write side of rw_ and the fields below.
  util::sync::Mutex writeLock_;
  bool writesDone_ QEL_GUARDED_BY(writeLock_) = false;
  bool finished_ QEL_GUARDED_BY(writeLock_) = false;
  grpc::Status status_ QEL_GUARDED_BY(writeLock_);
};

GRPCClient::GRPCClient(std::unique_ptr<stream> s) : stream_(std::move(s)) {}

GRPCClient::~GRPCClient() = default;

errors::Result<std::shared_ptr<GRPCClient>> GRPCClient::Connect(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  args.SetMaxSendMessageSize(kMaxMessageSize);
  // Each client its own TCP connection: a redial after the node restarted
  // must not inherit a shared connection's back-off.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  // The deadline covers the dial alone; the stream below has none.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + kDialTimeout)) {
    return errors::Error::New("context deadline exceeded").Wrapf("error connecting to %s", address);
  }
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_compression_algorithm(GRPC_COMPRESS_GZIP);
  const grpc::internal::RpcMethod method("/protowire.RPC/MessageStream",
                                         grpc::internal::RpcMethod::BIDI_STREAMING, channel);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> rw(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(), method, ctx.get()));
  if (!rw) {
    return errors::Error::New("failed to open the stream")
        .Wrapf("error getting client stream for %s", address);
  }
  auto s = std::make_unique<stream>(std::move(channel), std::move(ctx), std::move(rw));
  return std::shared_ptr<GRPCClient>(new GRPCClient(std::move(s)));
}

errors::Result<void> GRPCClient::Close() {
  stream_->Close();
  return errors::Ok();
}

errors::Result<void> GRPCClient::Disconnect() {
  stream_->CloseSend();
  return errors::Ok();
}

void GRPCClient::SetOnErrorHandler(OnErrorHandler handler) {
  util::sync::MutexLock lock(&handlersLock_);
  onErrorHandler_ = std::move(handler);
}

void GRPCClient::SetOnDisconnectedHandler(OnDisconnectedHandler handler) {
  util::sync::MutexLock lock(&handlersLock_);
  onDisconnectedHandler_ = std::move(handler);
}

void GRPCClient::AttachRouter(std::shared_ptr<router::Router> r) {
  attached_.store(true);
  auto self = shared_from_this();
  Spawn()("GRPCClient.AttachRouter-sendLoop", [self, r] { self->sendLoop(r); });
  Spawn()("GRPCClient.AttachRouter-receiveLoop", [self, r] { self->receiveLoop(r); });
}

void GRPCClient::sendLoop(const std::shared_ptr<router::Router>& r) {
  for (;;) {
    auto message = r->OutgoingRoute()->Dequeue();
    if (!message) {
      handleError(message.error());
      return;
    }
    auto sent = send(**message);
    if (!sent) {
      handleError(sent.error());
      return;
    }
  }
}

void GRPCClient::receiveLoop(const std::shared_ptr<router::Router>& r) {
  for (;;) {
    auto message = receive();
    if (!message) {
      handleError(message.error());
      return;
    }
    auto enqueued = r->EnqueueIncomingMessage(std::move(*message));
    if (!enqueued) {
      handleError(enqueued.error());
      return;
    }
  }
}

errors::Result<void> GRPCClient::send(const appmessage::Message& message) {
  auto envelope = protowire::FromAppMessage(message);
  if (!envelope) return envelope.error().Wrap("error converting the request");
  return stream_->Send(**envelope);
}

errors::Result<appmessage::MessagePtr> GRPCClient::receive() {
  Envelope envelope;
  QEL_RETURN_IF_ERROR(stream_->Recv(envelope));
  return protowire::ToAppMessage(&envelope);
}

void GRPCClient::handleError(const errors::Error& err) {
  OnErrorHandler onError;
  OnDisconnectedHandler onDisconnected;
  {
    util::sync::MutexLock lock(&handlersLock_);
    onError = onErrorHandler_;
    onDisconnected = onDisconnectedHandler_;
  }
  if (err.Is(ErrEOF())) {
    if (onDisconnected) onDisconnected();
    return;
  }
  if (err.Is(router::ErrRouteClosed())) {
    stream_->CloseSend();
    return;
  }
  // The owner closed the connection: the failed read is its doing, not a
  // fault of the stream.
  if (stream_->Closed()) return;
  if (onError) {
    onError(err);
    return;
  }
  errors::Fatal(err.Message(), err.Where());
}

errors::Result<std::unique_ptr<Envelope>> GRPCClient::Post(const Envelope& request) {
  // Two readers of one stream would break it.
  if (attached_.load()) return errors::Error::New("the client is attached to a router");
  auto sent = stream_->Send(request);
  if (!sent) return sent.error().Wrap("error sending the request to the RPC server");
  auto response = std::make_unique<Envelope>();
  auto received = stream_->Recv(*response);
  if (!received) return received.error().Wrap("error receiving the response from the RPC server");
  return response;
}

errors::Result<appmessage::MessagePtr> GRPCClient::PostAppMessage(
    const appmessage::Message& message) {
  auto envelope = protowire::FromAppMessage(message);
  if (!envelope) return envelope.error().Wrap("error converting the request");
  QEL_ASSIGN_OR_RETURN(auto response, Post(**envelope));
  auto converted = protowire::ToAppMessage(response.get());
  if (!converted) return converted.error().Wrap("error converting the response");
  return converted;
}

errors::Result<std::string> GRPCClient::PostJSON(const std::string& requestJSON) {
  Envelope request;
  auto parsed = JSONToMessage(requestJSON, &request);
  if (!parsed) return parsed.error().Wrap("error parsing the request");
  QEL_ASSIGN_OR_RETURN(auto response, Post(request));
  auto text = MessageToJSON(*response, 0);
  if (!text) return text.error().Wrap("error parsing the response from the RPC server");
  return text;
}

}  // namespace infrastructure::network::rpcclient::grpcclient
