// The command line's dial: no daemon, a daemon, and the size of the answers
// it accepts.

#include "cmd/qelwallet/daemon/client/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "util/testutil/process.h"

namespace cmd::qelwallet::daemon::client {
namespace {

// Both tests use Connect from outside, as a caller would. The first dials a port where nothing
// listens and times the refusal; the second serves GetBalance from an in-process gRPC server and
// checks which answer sizes get through. Each size case builds its own service, server and
// connection, and tears the connection down before the server stops.
TEST(ConnectTest, NoDaemonIsNotRunningAfterOneSecond) {
  const std::string address = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
  const auto begin = std::chrono::steady_clock::now();
  auto connection = Connect(address);
  const auto spent = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().Message(), kDaemonNotRunning);
  // The lower bound shows that Connect keeps waiting for a daemon instead of giving up at the
  // first refused connection.
  EXPECT_GE(spent, std::chrono::milliseconds(900));
  EXPECT_LT(spent, std::chrono::seconds(3));
}

// Answers GetBalance with `addresses` entries of one kilobyte each.
class bigBalances final : public ::qelwalletd::qelwalletd::Service {
 public:
  explicit bigBalances(int kilobytes) : kilobytes_(kilobytes) {}
  grpc::Status GetBalance(grpc::ServerContext*, const ::qelwalletd::GetBalanceRequest*,
                          ::qelwalletd::GetBalanceResponse* response) override {
    for (int i = 0; i < kilobytes_; ++i) {
      // 1020 characters take three bytes of tag and length, and the enclosing entry takes three
      // more: 1026 bytes on the wire.
      response->add_addressbalances()->set_address(std::string(1020, 'a'));
    }
    return grpc::Status::OK;
  }

 private:
  const int kilobytes_;
};

TEST(ConnectTest, AcceptsAnswersUpToTheDaemonsLimit) {
  struct sizeCase {
    int kilobytes;
    bool ok;
  };
  // 95,000 entries of 1026 bytes stay below 100,000,000 bytes; 100,000 pass it.
  for (const sizeCase c : {sizeCase{95'000, true}, sizeCase{100'000, false}}) {
    bigBalances service(c.kilobytes);
    grpc::ServerBuilder builder;
    // The larger answer is 100,000 * 1026 = 102,600,000 bytes, which this limit lets out, so the
    // refusal comes from the receiving side.
    builder.SetMaxSendMessageSize(200'000'000);
    int port = 0;
    // Port 0 lets the system choose; the chosen number is in port only after BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    auto connection = Connect("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(connection) << connection.error().Message();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ::qelwalletd::GetBalanceResponse response;
    const auto status =
        connection->Client()->GetBalance(&context, ::qelwalletd::GetBalanceRequest{}, &response);
    EXPECT_EQ(status.ok(), c.ok) << c.kilobytes << ": " << status.error_message();
    if (!c.ok) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
    connection->TearDown();
    EXPECT_EQ(connection->Client(), nullptr);
    server->Shutdown(std::chrono::system_clock::now());
  }
}

}  // namespace
}  // namespace cmd::qelwallet::daemon::client
