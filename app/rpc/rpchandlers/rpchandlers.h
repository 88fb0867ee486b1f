/*
 * Declares a family of command handlers from a single list of names, so that they all share one
 * signature. The list is a macro that takes another macro and applies it to each name; here it is
 * expanded once, to produce the function declarations. The same signature is also given as a
 * function pointer type, so a handler can be stored in a table and called without knowing which
 * command it serves. Control enters a handler with the shared context, the connection's router and
 * the request, and leaves as a message or an error.
 */
#pragma once

// The RPC command handlers. Each receives the shared context, the router of
// the client's connection and the request, and returns the command's
// response. What the client's request can cause (a bad address, a refused
// command) is answered inside the response's Error field; a returned error
// is a failure inside the node.

#include <memory>

#include "app/appmessage/message.h"
#include "app/rpc/rpccontext/context.h"
#include "infrastructure/network/netadapter/router/router.h"
#include "util/errors/errors.h"

namespace app::rpc::rpchandlers {

namespace router = infrastructure::network::netadapter::router;

using HandlerResult = util::errors::Result<appmessage::MessagePtr>;
using HandlerFunc = HandlerResult (*)(rpccontext::Context& context,
                                      const std::shared_ptr<router::Router>& router,
                                      const appmessage::MessagePtr& request);

// X is applied to each name in turn with no separator between the results, so whatever X expands
// to must end itself, as the declaration macro below does with its semicolon. The list stays
// defined after this header, so an includer can expand it again with an X of its own. A name added
// here is declared at once, but using it without a definition fails at link time.
#define QEL_RPC_HANDLERS(X)                                \
  X(HandleGetCurrentNetwork)                               \
  X(HandleSubmitBlock)                                     \
  X(HandleGetBlockTemplate)                                \
  X(HandleNotifyBlockAdded)                                \
  X(HandleGetPeerAddresses)                                \
  X(HandleGetSelectedTipHash)                              \
  X(HandleGetMempoolEntry)                                 \
  X(HandleGetConnectedPeerInfo)                            \
  X(HandleAddPeer)                                         \
  X(HandleSubmitTransaction)                               \
  X(HandleNotifyVirtualSelectedParentChainChanged)         \
  X(HandleGetBlock)                                        \
  X(HandleGetSubnetwork)                                   \
  X(HandleGetVirtualSelectedParentChainFromBlock)          \
  X(HandleGetBlocks)                                       \
  X(HandleGetBlockCount)                                   \
  X(HandleGetBlockDAGInfo)                                 \
  X(HandleResolveFinalityConflict)                         \
  X(HandleNotifyFinalityConflicts)                         \
  X(HandleGetMempoolEntries)                               \
  X(HandleShutDown)                                        \
  X(HandleGetHeaders)                                      \
  X(HandleNotifyUTXOsChanged)                              \
  X(HandleStopNotifyingUTXOsChanged)                       \
  X(HandleGetUTXOsByAddresses)                             \
  X(HandleGetBalanceByAddress)                             \
  X(HandleGetVirtualSelectedParentBlueScore)               \
  X(HandleNotifyVirtualSelectedParentBlueScoreChanged)     \
  X(HandleBan)                                             \
  X(HandleUnban)                                           \
  X(HandleGetInfo)                                         \
  X(HandleNotifyPruningPointUTXOSetOverrideRequest)        \
  X(HandleStopNotifyingPruningPointUTXOSetOverrideRequest) \
  X(HandleEstimateNetworkHashesPerSecond)                  \
  X(HandleNotifyVirtualDaaScoreChanged)                    \
  X(HandleGetBalancesByAddresses)                          \
  X(HandleNotifyNewBlockTemplate)                          \
  X(HandleGetMempoolEntriesByAddresses)                    \
  X(HandleGetCoinSupply)

// The parameters must stay the same as those of HandlerFunc above, or a handler's address no
// longer converts to that pointer type.
#define QEL_DECLARE_RPC_HANDLER(name)                                                             \
  HandlerResult name(rpccontext::Context& context, const std::shared_ptr<router::Router>& router, \
                     const appmessage::MessagePtr& request);
// This expansion turns the list into declarations. The helper macro is dropped right after it, so
// it does not leak into files that include this one.
QEL_RPC_HANDLERS(QEL_DECLARE_RPC_HANDLER)
#undef QEL_DECLARE_RPC_HANDLER

// The error text of a command that this node does not serve yet.
inline constexpr const char* kNotImplemented = "not implemented";

}  // namespace app::rpc::rpchandlers
