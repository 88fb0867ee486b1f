/*
 * Runs a gRPC service on the loopback address and passes each envelope read from a stream to one
 * handler, whose return value decides whether the stream goes on. The service object counts
 * streams in its StubServer and shares that object's stop signal, which also cuts short a
 * handler's wait. Start must build the service before the server that registers it, and Stop must
 * let the handlers finish before either object goes away.
 */
#include "infrastructure/network/rpcclient/rpcstub/rpcstub.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>

#include <mutex>
#include <utility>

#include "messages.grpc.pb.h"
#include "messages.pb.h"

namespace infrastructure::network::rpcclient::rpcstub {

namespace errors = util::errors;
using Envelope = ::protowire::OxapadMessage;
using ServerStream = grpc::ServerReaderWriter<Envelope, Envelope>;

namespace {

class streamReplier final : public Replier {
 public:
  // Borrows the stream and the signal, so it is valid only during the MessageStream call that made
  // it.
  streamReplier(ServerStream* s, util::sync::OneShotSignal& stopping)
      : stream_(s), stopping_(stopping) {}
  bool Send(const Envelope& message) override { return stream_->Write(message); }
  bool Wait(std::chrono::milliseconds d) override { return !stopping_.WaitFor(d); }

 private:
  ServerStream* const stream_;
  util::sync::OneShotSignal& stopping_;
};

}  // namespace

class StubServer::impl final : public ::protowire::RPC::Service {
 public:
  // Keeps a reference to the owner, which must stay at one address; Start therefore creates it on
  // the heap.
  impl(Handler handler, StubServer& owner) : handler_(std::move(handler)), owner_(owner) {}

  // Requests of one stream are handled strictly one after another, while several streams may run
  // the same handler at once, so a handler's shared state needs its own lock.
  grpc::Status MessageStream(grpc::ServerContext*, ServerStream* stream) override {
    owner_.streams_++;
    // The last step of every handler takes the lock that Stop takes after
    // the server's own wait, whose synchronisation the thread sanitizer
    // does not see.
    struct countEnd {
      impl& self;
      std::atomic<int>& ended;
      ~countEnd() {
        std::lock_guard<std::mutex> lock(self.handlersDone);
        ended++;
      }
    } counter{*this, owner_.ended_};
    streamReplier reply(stream, owner_.stopping_);
    Envelope request;
    // Read blocks until a message comes and returns false at the client's half-close or when the
    // call is cancelled. The signal is checked first so that no new request is taken up after a
    // stop.
    while (!owner_.stopping_.Fired() && stream->Read(&request)) {
      switch (handler_(request, reply)) {
        case Next::Continue:
          break;
        case Next::EndStream:
          return grpc::Status::OK;
        case Next::Fail:
          return grpc::Status(grpc::StatusCode::INTERNAL, "the stub ends the stream");
      }
      request.Clear();
    }
    return grpc::Status::OK;
  }

  std::unique_ptr<grpc::Server> server;
  std::once_flag stopped;
  std::mutex handlersDone;

 private:
  const Handler handler_;
  StubServer& owner_;
};

// Works by field number: a request whose payload member is numbered 5 is answered with member 6,
// provided that it belongs to the same oneof. On false the answer is left untouched.
bool AnswerEmpty(const Envelope& request, Envelope& answer) {
  const auto* reflection = request.GetReflection();
  const auto* oneof = request.GetDescriptor()->FindOneofByName("payload");
  const auto* member = reflection->GetOneofFieldDescriptor(request, oneof);
  if (member == nullptr) return false;
  const auto* next = request.GetDescriptor()->FindFieldByNumber(member->number() + 1);
  if (next == nullptr || next->containing_oneof() != oneof) return false;
  // Asking for the mutable member selects it in the oneof even though none of its fields are set,
  // so the client can tell which response came.
  answer.Clear();
  (void)answer.GetReflection()->MutableMessage(&answer, next);
  return true;
}

Handler NodeLike(std::string serverVersion) {
  return [serverVersion](const Envelope& request, Replier& reply) {
    Envelope answer;
    if (request.has_getinforequest()) {
      answer.mutable_getinforesponse()->set_serverversion(serverVersion);
    } else if (!AnswerEmpty(request, answer)) {
      // Nothing is sent here, but the stream stays open for later requests.
      return Next::Continue;
    }
    reply.Send(answer);
    return Next::Continue;
  };
}

errors::Result<std::unique_ptr<StubServer>> StubServer::Start(Handler handler, int port) {
  std::unique_ptr<StubServer> s(new StubServer());
  s->impl_ = std::make_unique<impl>(std::move(handler), *s);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &s->port_);
  builder.SetMaxReceiveMessageSize(1073741824);
  builder.SetMaxSendMessageSize(1073741824);
  // Without port sharing, a second listener on a port already in use fails instead of splitting
  // its connections.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(s->impl_.get());
  s->impl_->server = builder.BuildAndStart();
  if (!s->impl_->server || s->port_ == 0) {
    return errors::Error::Newf("the stub cannot listen on 127.0.0.1:%d", port);
  }
  return s;
}

// The signal goes first so that waiting handlers return by themselves; calls still open after 200
// ms are cancelled, which releases a blocked Read. Simultaneous callers wait for the first to
// finish. A handler must not call this, as it would wait for itself.
void StubServer::Stop() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [this] {
    stopping_.Fire();
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    impl_->server->Wait();
    std::lock_guard<std::mutex> lock(impl_->handlersDone);
  });
}

// Handlers use the counters and the signal, so they must have ended before the members are
// destroyed.
StubServer::~StubServer() { Stop(); }

}  // namespace infrastructure::network::rpcclient::rpcstub
