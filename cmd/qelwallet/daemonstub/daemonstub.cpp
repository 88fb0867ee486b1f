// Test program: a stand-in for the wallet daemon with answers fixed by the
// test, so that the command line's outputs can be compared byte for byte.
//
//   qelwalletd_stub --listen=127.0.0.1:0 --answers=DIR
//
// Prints "listening on 127.0.0.1:<port>" once it serves. Every call is
// printed as one line, "<method> <request bytes in hexadecimal>", in the
// order the calls come. A call of method M is answered with the response
// whose bytes are in DIR/M.answer; with status 2 and the text of
// DIR/M.error as its message when that file exists instead; with status 12
// "method M not implemented" when neither does. The files are read at each
// call, so a test may change them between runs of the command line.

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "qelwalletd.grpc.pb.h"
#include "util/hex/hex.h"

namespace {

class stub final : public ::qelwalletd::qelwalletd::Service {
 public:
  explicit stub(std::string answers) : answers_(std::move(answers)) {}

  grpc::Status GetBalance(grpc::ServerContext*, const ::qelwalletd::GetBalanceRequest* request,
                          ::qelwalletd::GetBalanceResponse* response) override {
    return answer("GetBalance", *request, response);
  }
  grpc::Status GetExternalSpendableUTXOs(
      grpc::ServerContext*, const ::qelwalletd::GetExternalSpendableUTXOsRequest* request,
      ::qelwalletd::GetExternalSpendableUTXOsResponse* response) override {
    return answer("GetExternalSpendableUTXOs", *request, response);
  }
  grpc::Status CreateUnsignedTransactions(
      grpc::ServerContext*, const ::qelwalletd::CreateUnsignedTransactionsRequest* request,
      ::qelwalletd::CreateUnsignedTransactionsResponse* response) override {
    return answer("CreateUnsignedTransactions", *request, response);
  }
  grpc::Status ShowAddresses(grpc::ServerContext*,
                             const ::qelwalletd::ShowAddressesRequest* request,
                             ::qelwalletd::ShowAddressesResponse* response) override {
    return answer("ShowAddresses", *request, response);
  }
  grpc::Status NewAddress(grpc::ServerContext*, const ::qelwalletd::NewAddressRequest* request,
                          ::qelwalletd::NewAddressResponse* response) override {
    return answer("NewAddress", *request, response);
  }
  grpc::Status Shutdown(grpc::ServerContext*, const ::qelwalletd::ShutdownRequest* request,
                        ::qelwalletd::ShutdownResponse* response) override {
    return answer("Shutdown", *request, response);
  }
  grpc::Status Broadcast(grpc::ServerContext*, const ::qelwalletd::BroadcastRequest* request,
                         ::qelwalletd::BroadcastResponse* response) override {
    return answer("Broadcast", *request, response);
  }
  grpc::Status Send(grpc::ServerContext*, const ::qelwalletd::SendRequest* request,
                    ::qelwalletd::SendResponse* response) override {
    return answer("Send", *request, response);
  }
  grpc::Status Sign(grpc::ServerContext*, const ::qelwalletd::SignRequest* request,
                    ::qelwalletd::SignResponse* response) override {
    return answer("Sign", *request, response);
  }

 private:
  static bool readFile(const std::string& path, std::string& out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream text;
    text << file.rdbuf();
    out = text.str();
    return true;
  }

  grpc::Status answer(const char* method, const google::protobuf::Message& request,
                      google::protobuf::Message* response) {
    {
      const std::string bytes = request.SerializeAsString();
      std::lock_guard lock(mu_);
      std::cout << method << " "
                << util::hex::Encode(std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
                << std::endl;
    }
    const std::string base = answers_ + "/" + method;
    std::string text;
    if (readFile(base + ".error", text)) return grpc::Status(grpc::StatusCode::UNKNOWN, text);
    if (readFile(base + ".answer", text)) {
      if (!response->ParseFromString(text)) {
        return grpc::Status(grpc::StatusCode::INTERNAL, "the stub's answer does not parse");
      }
      return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        std::string("method ") + method + " not implemented");
  }

  const std::string answers_;
  std::mutex mu_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string answers = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--listen=")) {
      listen = arg.substr(9);
    } else if (arg.starts_with("--answers=")) {
      answers = arg.substr(10);
    } else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }
  stub service(answers);
  grpc::ServerBuilder builder;
  builder.SetMaxSendMessageSize(100'000'000);
  int port = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "cannot listen on " << listen << "\n";
    return 1;
  }
  const std::string host = listen.substr(0, listen.rfind(':'));
  std::cout << "listening on " << host << ":" << port << std::endl;
  server->Wait();
  std::fflush(stdout);
  std::_Exit(0);
}
