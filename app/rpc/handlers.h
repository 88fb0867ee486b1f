#pragma once

// The handler table: every RPC request command the node serves and its
// handler, built once before any task starts and only read afterwards. The
// command codes are on the wire.

#include <map>

#include "app/appmessage/message.h"
#include "app/rpc/rpchandlers/rpchandlers.h"

namespace app::rpc {

const std::map<appmessage::MessageCommand, rpchandlers::HandlerFunc>& Handlers();

}  // namespace app::rpc
