// veltad's RPC service as qelctl reaches it: the node's own answers, peers
// seen from both ends, a peer added by request, and the shutdown by
// request.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "test/functional/node.h"
#include "util/testutil/result_matchers.h"
#include "version/version.h"

namespace test::functional {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using util::testutil::IsOk;

// Runs real simnet nodes and drives them with qelctl and raw TCP sockets, judging them by the JSON
// that qelctl prints, the node's log and the exit code. Nodes come from mustStart, which records a
// failed start and returns null, so a test asserts the pointer before using it. The peer tests
// recognise a node in another's peer list by the ID that p2pID reads. State that settles in the
// background, such as a connection, is polled with CtlUntil, while a direct answer is read once
// with Ctl. Each test ends by checking for exit code 0, so a node that breaks while shutting down
// fails it too.
std::unique_ptr<Node> mustStart(NodeOptions options = {}) {
  auto node = Node::Start(std::move(options));
  EXPECT_THAT(node, IsOk());
  if (!node) return nullptr;
  return std::move(*node);
}

// The node's P2P ID as GetInfo shows it; empty when GetInfo fails.
std::string p2pID(const Node& node) {
  auto info = node.Ctl({"GetInfo"});
  EXPECT_THAT(info, IsOk());
  if (!info) return "";
  std::smatch m;
  const std::regex id("\"p2pId\": \"([0-9a-f]{32})\"");
  // The pattern wants 32 lower-case hex digits between quotes, so 31 or 33 digits count as no ID.
  // The match refers into info->out, which therefore has to outlive it.
  EXPECT_TRUE(std::regex_search(info->out, m, id)) << info->out;
  return m.empty() ? "" : m[1].str();
}

TEST(RPCServiceTest, TheNodeDescribesItself) {
  auto node = mustStart();
  ASSERT_TRUE(node);
  auto info = node->Ctl({"GetInfo"});
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->status.code, 0) << info->err;
  EXPECT_THAT(info->out, HasSubstr("\"serverVersion\": \"" + version::Version() + "\""));
  EXPECT_THAT(info->out, HasSubstr("\"isSynced\": false"));
  EXPECT_THAT(info->out, HasSubstr("\"isUtxoIndexed\": false"));
  EXPECT_THAT(info->out, HasSubstr("\"error\": null"));
  EXPECT_EQ(p2pID(*node).size(), 32u);

  auto network = node->Ctl({"GetCurrentNetwork"});
  ASSERT_THAT(network, IsOk());
  EXPECT_EQ(network->status.code, 0) << network->err;
  EXPECT_THAT(network->out, HasSubstr("\"currentNetwork\": \"Simnet\""));

  auto exit = node->Stop(SIGINT, 5s);
  ASSERT_THAT(exit, IsOk());
  EXPECT_EQ(exit->code, 0) << node->Log();
}

TEST(RPCServiceTest, TheUTXOIndexRunsWithItsOption) {
  auto node = mustStart(NodeOptions().WithArgs({"--utxoindex"}));
  ASSERT_TRUE(node);
  // Read without waiting: the index has to be running by the time the RPC service answers, which
  // is when mustStart returns.
  EXPECT_THAT(node->Log(), HasSubstr("[INF] QELD: UTXO index started"));
  auto info = node->Ctl({"GetInfo"});
  ASSERT_THAT(info, IsOk());
  EXPECT_THAT(info->out, HasSubstr("\"isUtxoIndexed\": true"));
  auto exit = node->Stop(SIGINT, 5s);
  ASSERT_THAT(exit, IsOk());
  EXPECT_EQ(exit->code, 0) << node->Log();
}

TEST(RPCServiceTest, PeersSeeEachOtherAndAddPeerBringsAnother) {
  auto first = mustStart();
  ASSERT_TRUE(first);
  const std::string firstID = p2pID(*first);
  auto second = mustStart(NodeOptions().WithArgs({"--connect", first->P2PAddress()}));
  ASSERT_TRUE(second);
  const std::string secondID = p2pID(*second);
  ASSERT_FALSE(firstID.empty());
  ASSERT_FALSE(secondID.empty());
  // The searches below tell peers apart by ID alone, so they prove nothing if two nodes share one.
  ASSERT_NE(firstID, secondID);

  // Both ends of the one connection, within 5 s of the second start.
  auto seenByFirst = first->CtlUntil({"GetConnectedPeerInfo"}, "\"id\": \"" + secondID + "\"", 5s);
  ASSERT_THAT(seenByFirst, IsOk());
  // The second node dialled, so the same connection is inbound here and outbound at the other end.
  // It is the first node's only peer so far, so the flag can belong to no other.
  EXPECT_THAT(seenByFirst->out, HasSubstr("\"isOutbound\": false"));
  auto seenBySecond = second->CtlUntil({"GetConnectedPeerInfo"}, "\"id\": \"" + firstID + "\"", 5s);
  ASSERT_THAT(seenBySecond, IsOk());
  EXPECT_THAT(seenBySecond->out, HasSubstr("\"address\": \"" + first->P2PAddress() + "\""));
  EXPECT_THAT(seenBySecond->out, HasSubstr("\"isOutbound\": true"));

  // A third node, asked for by the first.
  auto third = mustStart();
  ASSERT_TRUE(third);
  const std::string thirdID = p2pID(*third);
  auto added = first->Ctl({"AddPeer", third->P2PAddress(), "false"});
  ASSERT_THAT(added, IsOk());
  EXPECT_EQ(added->status.code, 0) << added->out << added->err;
  EXPECT_THAT(added->out, HasSubstr("\"error\": null"));
  auto both = first->CtlUntil({"GetConnectedPeerInfo"}, "\"id\": \"" + thirdID + "\"", 5s);
  ASSERT_THAT(both, IsOk());
  // CtlUntil returns the one output that held the third node's ID. Finding the second's ID in that
  // same output shows both connected at once, not one in place of the other.
  EXPECT_THAT(both->out, HasSubstr("\"id\": \"" + secondID + "\""));
  EXPECT_THAT(third->CtlUntil({"GetConnectedPeerInfo"}, "\"id\": \"" + firstID + "\"", 5s), IsOk());

  // A failed ASSERT leaves the test at once; nodes not yet stopped are then ended by their
  // destructors.
  for (Node* node : {third.get(), second.get(), first.get()}) {
    auto exit = node->Stop(SIGINT, 10s);
    ASSERT_THAT(exit, IsOk());
    EXPECT_EQ(exit->code, 0) << node->Log();
  }
}

TEST(RPCServiceTest, BanDisconnectsThePeerAndUnbanLiftsIt) {
  auto first = mustStart();
  ASSERT_TRUE(first);
  auto second = mustStart(NodeOptions().WithArgs({"--connect", first->P2PAddress()}));
  ASSERT_TRUE(second);
  const std::string secondID = p2pID(*second);
  // The ban needs a live connection to cut. Without this wait the empty peer list below could hold
  // simply because the second node had not connected yet.
  ASSERT_THAT(first->CtlUntil({"GetConnectedPeerInfo"}, "\"id\": \"" + secondID + "\"", 5s),
              IsOk());

  auto banned = first->Ctl({"Ban", "127.0.0.1"});
  ASSERT_THAT(banned, IsOk());
  EXPECT_THAT(banned->out, HasSubstr("\"error\": null"));
  EXPECT_THAT(first->CtlUntil({"GetConnectedPeerInfo"}, "\"infos\": []", 5s), IsOk());
  auto addresses = first->Ctl({"GetPeerAddresses"});
  ASSERT_THAT(addresses, IsOk());
  // The ban goes by IP: the address is listed with port 0, whatever port the peer used.
  EXPECT_THAT(addresses->out, HasSubstr("\"Addr\": \"127.0.0.1:0\""));

  auto unbanned = first->Ctl({"Unban", "127.0.0.1"});
  ASSERT_THAT(unbanned, IsOk());
  EXPECT_THAT(unbanned->out, HasSubstr("\"error\": null"));
  auto again = first->Ctl({"Unban", "127.0.0.1"});
  ASSERT_THAT(again, IsOk());
  // The second Unban is the proof of the first: it fails because the address is no longer held as
  // banned.
  EXPECT_THAT(again->out, HasSubstr("Could not unban IP: address 127.0.0.1:0 is not registered "
                                    "with the address manager as banned"));

  // An address in the bracketed form of host and port gets a hint. Sent
  // as JSON: the command line's parameter parser strips the brackets.
  auto bracketed = first->Ctl({"--json", "{\"banRequest\":{\"ip\":\"[::1]\"}}"});
  ASSERT_THAT(bracketed, IsOk());
  EXPECT_THAT(bracketed->out,
              HasSubstr("Could not parse IP (try to remove \u201c[\u201d and \u201c]\u201d "
                        "symbols): [::1]"));

  for (Node* node : {second.get(), first.get()}) {
    auto exit = node->Stop(SIGINT, 10s);
    ASSERT_THAT(exit, IsOk());
    EXPECT_EQ(exit->code, 0) << node->Log();
  }
}

// Opens a TCP connection to 127.0.0.1:`port`, writes `bytes` and closes
// it. False when the connection was refused.
bool sendAndDrop(int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // MSG_NOSIGNAL keeps a connection already closed by the node from raising SIGPIPE, which would
  // end the test process. The result is dropped because the return value speaks of the connect
  // only.
  if (ok && !bytes.empty()) (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  close(fd);
  return ok;
}

TEST(RPCServiceTest, HostileClientsLeaveTheServiceAnswering) {
  auto node = mustStart();
  ASSERT_TRUE(node);
  int accepted = 0;
  // The connections come one after another, each closed before the next opens, and a single
  // refusal makes the count 999 and fails the test.
  for (int i = 0; i < 1000; ++i) accepted += sendAndDrop(node->RPCPort(), "") ? 1 : 0;
  EXPECT_EQ(accepted, 1000);
  // Garbage: plain HTTP, a broken HTTP/2 preface, the preface then noise.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  for (const std::string& garbage :
       {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), std::string("PRI * HTTP/2.0\r\n"),
        preface + std::string(5000, '\xff'), std::string(100000, '\0')}) {
    EXPECT_TRUE(sendAndDrop(node->RPCPort(), garbage));
  }
  // An accepted connect proves little, since the kernel completes it before the service takes it
  // up. A full GetInfo shows that the service itself still works.
  auto info = node->CtlUntil({"GetInfo"}, "p2pId", 10s);
  EXPECT_THAT(info, IsOk());
  auto exit = node->Stop(SIGINT, 10s);
  ASSERT_THAT(exit, IsOk());
  EXPECT_EQ(exit->code, 0) << node->Log();
}

TEST(RPCServiceTest, ShutDownIsAnsweredThenTheNodeEnds) {
  auto node = mustStart();
  ASSERT_TRUE(node);
  // Taken before the request, so the limit checked below spans request, answer and exit together.
  // An answer after 1 s and an exit 4.5 s later would pass WaitExit(5s) but fail here at 5.5 s.
  const auto asked = std::chrono::steady_clock::now();
  auto answer = node->Ctl({"--json", "{\"shutDownRequest\":{}}"});
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->status.code, 0) << answer->err;
  EXPECT_THAT(answer->out, HasSubstr("\"shutDownResponse\""));
  EXPECT_THAT(answer->out, HasSubstr("\"error\": null"));
  // WaitExit sends no signal, so the exit can only come from the request.
  auto exit = node->WaitExit(5s);
  ASSERT_THAT(exit, IsOk());
  EXPECT_LE(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(exit->code, 0) << node->Log();
  EXPECT_THAT(node->Log(), HasSubstr("[WRN] RPCS: ShutDown RPC called."));
  EXPECT_THAT(node->Log(), HasSubstr("[INF] QELD: Gracefully shutting down veltad..."));
  EXPECT_THAT(node->Log(), HasSubstr("[INF] QELD: Shutdown complete"));
}

TEST(RPCServiceTest, ShutDownIsRefusedInSafeRPCMode) {
  auto node = mustStart(NodeOptions().WithArgs({"--saferpc"}));
  ASSERT_TRUE(node);
  auto answer = node->Ctl({"--json", "{\"shutDownRequest\":{}}"});
  ASSERT_THAT(answer, IsOk());
  // Both streams are joined, so the check holds whichever one qelctl prints the refusal on.
  EXPECT_THAT(answer->out + answer->err,
              HasSubstr("ShutDown RPC command called while node in safe RPC mode"));
  // WaitForLog takes a pattern, not plain text, hence the escaped full stop.
  EXPECT_THAT(node->WaitForLog("ShutDown RPC command called while node in safe RPC mode -- "
                               "ignoring\\.",
                               5s),
              IsOk());
  // Past the pause after which an accepted ShutDown ends the node.
  std::this_thread::sleep_for(1500ms);
  EXPECT_THAT(node->CtlUntil({"GetInfo"}, "p2pId", 5s), IsOk());
  // This has to stand before Stop, whose own shutdown writes the very line that must be absent
  // here.
  EXPECT_THAT(node->Log(), Not(HasSubstr("Gracefully shutting down veltad")));
  auto exit = node->Stop(SIGINT, 5s);
  ASSERT_THAT(exit, IsOk());
  EXPECT_EQ(exit->code, 0) << node->Log();
}

}  // namespace
}  // namespace test::functional
