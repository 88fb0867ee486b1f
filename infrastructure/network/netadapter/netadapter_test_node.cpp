// A node's transport in a process of its own, for tests that attack it from
// outside and watch its threads and memory: a net adapter whose P2P
// connections answer every ping with a pong, as a peer's flows would.
//
//   netadapter_test_node <p2p port> <max inbound peers>
//
// Prints "listening" once it serves, and stops when its standard input
// closes. Each "mem" line it reads is answered with the bytes the heap
// holds in use ("mem %zu"): freed memory the allocator keeps for reuse is
// not counted, so the figure returns to its level once what was held is
// freed.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/appmessage/p2p_messages.h"
#include "infrastructure/logger/backend.h"
#include "infrastructure/network/netadapter/netadapter.h"
#include "util/panics/panics.h"

namespace netadapter = infrastructure::network::netadapter;
namespace appmessage = app::appmessage;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <p2p port> <max inbound peers>\n", argv[0]);
    return 2;
  }
  auto& backend = infrastructure::logger::BackendLog();
  // The node's log, at the info level and above, on standard error.
  (void)backend.AddLogWriter(infrastructure::logger::NewStderrWriter(),
                             infrastructure::logger::LevelInfo);
  (void)backend.Run();
  for (const char* tag : {"TXMP", "NTAR"}) {
    infrastructure::logger::RegisterSubSystem(tag).SetLevel(infrastructure::logger::LevelInfo);
  }
  infrastructure::config::Config cfg;
  cfg.Flags = std::make_shared<infrastructure::config::Flags>();
  cfg.Flags->Listeners = {std::string("127.0.0.1:") + argv[1]};
  cfg.Flags->RPCListeners = {};
  cfg.Flags->MaxInboundPeers = std::atoi(argv[2]);
  auto adapter = netadapter::NewNetAdapter(cfg);
  if (!adapter) {
    std::fprintf(stderr, "%s\n", adapter.error().Message().c_str());
    return 1;
  }
  auto& log = infrastructure::logger::RegisterSubSystem("TEST");
  auto spawn = util::panics::TaskWrapperFunc(log);
  (*adapter)->SetP2PRouterInitializer([spawn](std::shared_ptr<netadapter::router::Router> r,
                                              std::shared_ptr<netadapter::NetConnection> c) {
    auto route = r->AddIncomingRoute("ping", {appmessage::CmdPing});
    if (!route) return;
    spawn("pong", [r, c, route = *route] {
      while (true) {
        auto m = route->Dequeue();
        if (!m) break;
        const auto nonce = std::static_pointer_cast<appmessage::MsgPing>(*m)->Nonce;
        if (!r->OutgoingRoute()->Enqueue(appmessage::NewMsgPong(nonce))) break;
      }
      c->Disconnect();
    });
  });
  (*adapter)->SetRPCRouterInitializer([](std::shared_ptr<netadapter::router::Router>,
                                         std::shared_ptr<netadapter::NetConnection>) {});
  if (auto started = (*adapter)->Start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  char c = 0;
  std::string line;
  while (read(0, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == "mem") {
      const struct mallinfo2 m = mallinfo2();
      std::printf("mem %zu\n", m.uordblks + m.hblkhd);
      std::fflush(stdout);
    }
    line.clear();
  }
  (void)(*adapter)->Stop();
  return 0;
}
