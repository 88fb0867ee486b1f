// Two in-process nodes on loopback whose protocol manager is closed twice,
// in a process of its own, for the test that watches how the second Close
// ends it.
//
//   protocol_close_twice_node
//
// Logs at the info level and above on standard error, prints "ready" on
// standard output once the two nodes list each other as ready peers, then
// shuts the first node down in the node's order (connections, transport,
// protocol manager) and closes its protocol manager a second time, on a
// task of the protocol layer. Exits with 0 only if that did not end it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/protocol/testsupport/testsupport.h"
#include "infrastructure/logger/backend.h"

namespace testsupport = app::protocol::testsupport;

int main() {
  auto& backend = infrastructure::logger::BackendLog();
  (void)backend.AddLogWriter(infrastructure::logger::NewStderrWriter(),
                             infrastructure::logger::LevelInfo);
  (void)backend.Run();
  app::protocol::common::Log().SetLevel(infrastructure::logger::LevelInfo);

  testsupport::NodeOptions options;
  options.Timing = testsupport::FastTiming();
  testsupport::Node a(options);
  testsupport::Node b(options);
  if (auto dialed = b.Connect(a.Address()); !dialed) {
    std::fprintf(stderr, "cannot dial: %s\n", dialed.error().Message().c_str());
    return 2;
  }
  const bool ready = testsupport::Eventually([&] {
    return a.ProtocolManager().Peers().size() == 1 && b.ProtocolManager().Peers().size() == 1;
  });
  if (!ready) {
    std::fprintf(stderr, "the nodes never became ready\n");
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  a.Connections().Stop();
  (void)a.Adapter().Stop();
  app::protocol::common::Spawn()("closeTwice", [&a] {
    a.ProtocolManager().Close();
    a.ProtocolManager().Close();
  });
  std::this_thread::sleep_for(std::chrono::seconds(60));
  // Still running: the second Close did nothing. No destructors, which
  // would close the manager once more.
  std::_Exit(0);
}
