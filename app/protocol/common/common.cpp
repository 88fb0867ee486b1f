/*
 * Holds the protocol layer's shared errors, logger and spawn function, each built by the first
 * call of its accessor and kept until the program ends. Spawn goes through Log, so the logger is
 * registered before any task starts with it.
 */
#include "app/protocol/common/common.h"

#include "app/protocol/protocolerrors/protocolerrors.h"

namespace app::protocol::common {

const util::errors::Error& ErrPeerWithSameIDExists() {
  static const util::errors::Error err =
      util::errors::Error::New("ready peer with the same ID already exists");
  return err;
}

const util::errors::Error& ErrPingTimeout() {
  static const util::errors::Error err = protocolerrors::New(false, "timeout expired on ping");
  return err;
}

infrastructure::logger::Logger& Log() {
  static infrastructure::logger::Logger& log = infrastructure::logger::RegisterSubSystem("PROT");
  return log;
}

const util::panics::SpawnFunc& Spawn() {
  static const util::panics::SpawnFunc spawn = util::panics::TaskWrapperFunc(Log());
  return spawn;
}

}  // namespace app::protocol::common
