// veltad, the node.

#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "infrastructure/os/signal/signal.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and
  // only the interrupt listener takes SIGINT and SIGTERM.
  if (auto blocked = infrastructure::os::signal::BlockShutdownSignals(); !blocked) {
    std::fprintf(stderr, "%s\n", blocked.error().Message().c_str());
    return 1;
  }
  const auto run = app::StartApp(argc, argv);
  // The node's tasks may still run (a stop that timed out, the interrupt
  // listener, the heap tracker): end without running the static destructors
  // under them. The log is closed already.
  std::fflush(nullptr);
  std::_Exit(run ? EXIT_SUCCESS : EXIT_FAILURE);
}
