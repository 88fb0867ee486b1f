// The RPC service of an in-process node over real loopback gRPC, driven by
// the typed RPC client as programs use it, and by hostile clients that
// send garbage, never read, or open connections by the thousand.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "app/appmessage/rpc_messages.h"
#include "app/protocol/testsupport/testsupport.h"
#include "app/rpc/rpccontext/notificationmanager.h"
#include "app/rpc/testsupport/testsupport.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "infrastructure/network/rpcclient/grpcclient/grpcclient.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "messages.grpc.pb.h"
#include "messages.pb.h"
#include "util/testutil/result_matchers.h"

namespace app::rpc {
namespace {

namespace am = app::appmessage;
namespace wire = infrastructure::network::netadapter::server::grpcserver::protowire;
using app::protocol::testsupport::Eventually;
using app::protocol::testsupport::WaitForLogLine;
using infrastructure::network::rpcclient::RPCClient;
using infrastructure::network::rpcclient::grpcclient::GRPCClient;
using testsupport::Node;
using testsupport::NodeOptions;
using util::testutil::ErrorText;
using util::testutil::IsOk;

// Opens a new typed connection on each call. The conditional in the check's arguments keeps
// error() from being read on a result that holds a value.
std::shared_ptr<RPCClient> clientOf(Node& node) {
  auto client = RPCClient::NewRPCClient(node.RPCAddress());
  QEL_CHECK(client.has_value(), "cannot connect to the node: %s",
            client ? std::string() : client.error().Message());
  (*client)->SetTimeout(std::chrono::seconds(10));
  return *client;
}

// The node's answer text inside the client's error.
std::string nodeError(const util::errors::Error& err) {
  // Strips the suffix only at the very end and only when something precedes it: "not implemented:
  // rpc error" has 26 characters, the suffix 11, so the first 15 remain. Other text comes back
  // unchanged.
  const std::string suffix = ": rpc error";
  const auto& text = err.Message();
  return text.size() > suffix.size() && text.ends_with(suffix)
             ? text.substr(0, text.size() - suffix.size())
             : text;
}

void expectAnswers(Node& node) {
  // A new client each time shows that the node still accepts connections, not just that an old one
  // survived. A failed ASSERT returns from this helper only; the calling test goes on.
  auto client = clientOf(node);
  auto info = client->GetInfo();
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ((*info)->P2PID, node.Adapter().ID().String());
  (void)client->Close();
}

TEST(RPCService, GetInfoAndCurrentNetwork) {
  Node node;
  auto client = clientOf(node);
  auto info = client->GetInfo();
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ((*info)->ServerVersion, "0.0.1");
  // regex_match covers the whole string, so the ID must be exactly 32 lowercase hex digits, which
  // is 16 bytes.
  EXPECT_TRUE(std::regex_match((*info)->P2PID, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ((*info)->P2PID, node.Adapter().ID().String());
  EXPECT_FALSE((*info)->IsSynced);
  EXPECT_FALSE((*info)->IsUtxoIndexed);
  EXPECT_EQ((*info)->MempoolSize, 0u);
  (void)client->Close();

  // The typed client has no GetCurrentNetwork; the stream does.
  auto stream = GRPCClient::Connect(node.RPCAddress());
  ASSERT_THAT(stream, IsOk());
  auto network = (*stream)->PostAppMessage(am::GetCurrentNetworkRequestMessage());
  ASSERT_THAT(network, IsOk());
  // The command is asserted, not merely expected, because the static_cast that follows is valid
  // only for a message of that type.
  ASSERT_EQ((*network)->Command(), am::CmdGetCurrentNetworkResponseMessage);
  EXPECT_EQ(static_cast<const am::GetCurrentNetworkResponseMessage&>(**network).CurrentNetwork,
            "Simnet");
  // A command the node does not serve answers its own response with the
  // error.
  auto headers = (*stream)->PostAppMessage(am::GetHeadersRequestMessage());
  ASSERT_THAT(headers, IsOk());
  ASSERT_EQ((*headers)->Command(), am::CmdGetHeadersResponseMessage);
  const auto& headersError = static_cast<const am::GetHeadersResponseMessage&>(**headers).Error;
  ASSERT_TRUE(headersError.has_value());
  EXPECT_EQ(headersError->Message, "not implemented");
  (void)(*stream)->Close();
}

bool listsPeer(RPCClient& client, const std::string& peerID) {
  auto peers = client.GetConnectedPeerInfo();
  // A failed query counts as not listed, so a caller polling through Eventually simply tries
  // again.
  if (!peers) return false;
  for (const auto& info : (*peers)->Infos) {
    if (info.ID == peerID) return true;
  }
  return false;
}

TEST(RPCService, PeersAddPeerAndBans) {
  // Only a runs the connection loop: the later AddPeer depends on it, while b connects by calling
  // P2PConnect itself.
  Node a(NodeOptions{.RunConnectionLoop = true});
  Node b;
  Node c;
  auto clientA = clientOf(a);
  auto clientB = clientOf(b);
  auto none = clientA->GetConnectedPeerInfo();
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE((*none)->Infos.empty());

  // b dials a: both list the other within 5 s.
  ASSERT_THAT(b.ProtocolManager().Context().NetAdapter().P2PConnect(a.P2PAddress()), IsOk());
  EXPECT_TRUE(Eventually([&] { return listsPeer(*clientA, b.Adapter().ID().String()); },
                         std::chrono::seconds(5)));
  EXPECT_TRUE(Eventually([&] { return listsPeer(*clientB, a.Adapter().ID().String()); },
                         std::chrono::seconds(5)));
  // Read only after the waits above, since each side lists the other in its own time. Exactly one
  // peer is expected because b dialled only a.
  auto peers = clientB->GetConnectedPeerInfo();
  ASSERT_THAT(peers, IsOk());
  ASSERT_EQ((*peers)->Infos.size(), 1u);
  const auto& seen = (*peers)->Infos[0];
  EXPECT_EQ(seen.Address, a.P2PAddress());
  EXPECT_TRUE(seen.IsOutbound);
  EXPECT_FALSE(seen.IsIBDPeer);
  EXPECT_THAT(seen.UserAgent, ::testing::StartsWith("/veltad:"));
  EXPECT_EQ(seen.AdvertisedProtocolVersion, 5u);
  EXPECT_GE(seen.TimeConnected, 0);

  // AddPeer brings c, through a's connection loop.
  ASSERT_THAT(clientA->AddPeer(c.P2PAddress(), false), IsOk());
  // Success of AddPeer is not taken as a connection: the test polls a's list, with a wider limit
  // of 40 s because the loop dials in its own time.
  EXPECT_TRUE(Eventually([&] { return listsPeer(*clientA, c.Adapter().ID().String()); },
                         std::chrono::seconds(40)));
  auto bad = clientA->AddPeer("[::1", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(nodeError(bad.error()), ::testing::StartsWith("Could not parse address: "));

  // Bans: the bracket hint, then the IPv6 loopback banned and unbanned.
  auto hinted = clientA->Ban("[::1]");
  ASSERT_FALSE(hinted.has_value());
  EXPECT_EQ(nodeError(hinted.error()),
            "Could not parse IP (try to remove \u201c[\u201d and \u201c]\u201d symbols): [::1]");
  ASSERT_THAT(clientA->Ban("::1"), IsOk());
  auto addresses = clientA->GetPeerAddresses();
  ASSERT_THAT(addresses, IsOk());
  ASSERT_EQ((*addresses)->BannedAddresses.size(), 1u);
  // A ban names an IP without a port; the listing shows it in address form, with brackets for IPv6
  // and port 0.
  EXPECT_EQ((*addresses)->BannedAddresses[0].Addr, "[::1]:0");
  ASSERT_THAT(clientA->Unban("::1"), IsOk());
  // The second Unban has to fail, which shows that the first one removed the entry.
  auto again = clientA->Unban("::1");
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(nodeError(again.error()), ::testing::StartsWith("Could not unban IP: "));
  addresses = clientA->GetPeerAddresses();
  ASSERT_THAT(addresses, IsOk());
  EXPECT_TRUE((*addresses)->BannedAddresses.empty());
  (void)clientA->Close();
  (void)clientB->Close();
}

TEST(RPCService, SafeRPCRefusesAndQueriesStillAnswer) {
  Node node(NodeOptions{.SafeRPC = true});
  auto client = clientOf(node);
  // The address is well formed, so the refusal comes from the mode and not from parsing.
  auto added = client->AddPeer("127.0.0.1:1", false);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(nodeError(added.error()), "AddPeer RPC command called while node in safe RPC mode");
  EXPECT_TRUE(
      WaitForLogLine("AddPeer RPC command called while node in safe RPC mode -- ignoring."));
  auto banned = client->Ban("::1");
  ASSERT_FALSE(banned.has_value());
  EXPECT_EQ(nodeError(banned.error()), "Ban RPC command called while node in safe RPC mode");
  auto stream = GRPCClient::Connect(node.RPCAddress());
  ASSERT_THAT(stream, IsOk());
  auto shut = (*stream)->PostAppMessage(am::ShutDownRequestMessage());
  ASSERT_THAT(shut, IsOk());
  const auto& shutError = static_cast<const am::ShutDownResponseMessage&>(**shut).Error;
  ASSERT_TRUE(shutError.has_value());
  EXPECT_EQ(shutError->Message, "ShutDown RPC command called while node in safe RPC mode");
  // Waits out the full 1.5 s when the test passes, to catch a signal that fires some time after
  // the refusal.
  EXPECT_FALSE(node.ShutDownSignal().WaitFor(std::chrono::milliseconds(1500)));
  EXPECT_THAT(client->GetInfo(), IsOk());
  auto addresses = client->GetPeerAddresses();
  ASSERT_THAT(addresses, IsOk());
  EXPECT_TRUE((*addresses)->BannedAddresses.empty());
  (void)(*stream)->Close();
  (void)client->Close();
}

TEST(RPCService, ShutDownIsAnsweredThenFires) {
  Node node;
  auto stream = GRPCClient::Connect(node.RPCAddress());
  ASSERT_THAT(stream, IsOk());
  // The call returns once the answer has arrived, so the client has its response before the test
  // looks at the signal.
  auto shut = (*stream)->PostAppMessage(am::ShutDownRequestMessage());
  ASSERT_THAT(shut, IsOk());
  EXPECT_EQ((*shut)->Command(), am::CmdShutDownResponseMessage);
  EXPECT_FALSE(static_cast<const am::ShutDownResponseMessage&>(**shut).Error.has_value());
  EXPECT_TRUE(node.ShutDownSignal().WaitFor(std::chrono::seconds(5)));
  (void)(*stream)->Close();
}

int dialLoopback(const std::string& address) {
  const auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(RPCService, GarbageAndFloodsNeverEndTheNode) {
  Node node;
  // Bytes that are no HTTP/2 at all, and a preface followed by junk.
  for (const std::string& garbage :
       {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), std::string(4096, '\xff'),
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(100, '\x07')}) {
    // A new socket per sample, as the node may drop one after bad bytes. MSG_NOSIGNAL in the send
    // matters for the same reason: writing to a socket the peer has closed would otherwise raise
    // SIGPIPE and end the test process, node included.
    const int fd = dialLoopback(node.RPCAddress());
    ASSERT_GE(fd, 0);
    (void)::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  expectAnswers(node);

  // A thousand connections, 250 open at a time, dropped without a word.
  for (int round = 0; round < 4; ++round) {
    // Four rounds of 250 make the thousand. Closing each batch before the next keeps this loop's
    // own open descriptors at 250 or fewer.
    std::vector<int> fds;
    for (int i = 0; i < 250; ++i) {
      const int fd = dialLoopback(node.RPCAddress());
      if (fd >= 0) fds.push_back(fd);
    }
    EXPECT_GT(fds.size(), 0u);
    for (int fd : fds) ::close(fd);
  }
  expectAnswers(node);

  // Streams opened and cancelled: every listener goes with its stream.
  for (int i = 0; i < 50; ++i) {
    grpc::ChannelArguments args;
    // Channels to the same target with equal arguments normally share one TCP connection through
    // gRPC's global subchannel pool. The local pool gives each pass a connection of its own.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel =
        grpc::CreateCustomChannel(node.RPCAddress(), grpc::InsecureChannelCredentials(), args);
    auto stub = ::protowire::RPC::NewStub(channel);
    grpc::ClientContext ctx;
    auto stream = stub->MessageStream(&ctx);
    // A request whose envelope is empty, then the stream is dropped.
    ::protowire::OxapadMessage empty;
    (void)stream->Write(empty);
    // Cancel comes before Finish: Finish waits for the stream's final status, which might not
    // arrive while the node still holds the stream open.
    ctx.TryCancel();
    (void)stream->Finish();
  }
  expectAnswers(node);
  // Polled, because the node drops a listener in its own time after the client has gone. The count
  // spans the whole node, so the clients of expectAnswers must be gone too.
  EXPECT_TRUE(Eventually(
      [&] { return node.RPCManager().Context().NotificationManager->ListenerCount() == 0; }));
}

TEST(RPCService, AClientThatNeverReadsIsDisconnected) {
  Node node;
  auto request = wire::FromAppMessage(am::GetCurrentNetworkRequestMessage());
  ASSERT_THAT(request, IsOk());
  for (int round = 0; round < 3; ++round) {
    // Requests without end, answers never read: the node cuts the client
    // off and its writes start failing. (That the text names the client
    // when its answers pile up is shown without a network, beside the
    // request loop.)
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel =
        grpc::CreateCustomChannel(node.RPCAddress(), grpc::InsecureChannelCredentials(), args);
    auto stub = ::protowire::RPC::NewStub(channel);
    grpc::ClientContext ctx;
    // Bounds the round: once the deadline passes, a Write blocked by flow control returns false
    // instead of hanging the test.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    auto stream = stub->MessageStream(&ctx);
    bool cutOff = false;
    // Write returns false once the stream is broken, which ends the loop; 2,000,000 requests is
    // the ceiling. Nothing calls Read, so the answers pile up.
    for (int i = 0; i < 2'000'000 && !cutOff; ++i) cutOff = !stream->Write(**request);
    EXPECT_TRUE(cutOff);
    ctx.TryCancel();
    (void)stream->Finish();
    expectAnswers(node);
  }
}

}  // namespace
}  // namespace app::rpc
