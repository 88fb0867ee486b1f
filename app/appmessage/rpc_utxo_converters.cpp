// The wallet's conversion of the node's RPC UTXO entries, declared in
// rpc_domain_converters.h.

#include <utility>

#include "app/appmessage/rpc_domain_converters.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "util/hex/hex.h"

namespace app::appmessage {

util::errors::Result<externalapi::UTXOEntryPtr> RPCUTXOEntryToUTXOEntry(const RPCUTXOEntry& entry) {
  QEL_ASSIGN_OR_RETURN(auto script, util::hex::Decode(entry.ScriptPublicKey.Script));
  externalapi::ScriptPublicKey spk{std::move(script), entry.ScriptPublicKey.Version};
  return domain::consensus::utils::utxo::NewUTXOEntry(entry.Amount, std::move(spk),
                                                      entry.IsCoinbase, entry.BlockDAAScore);
}

}  // namespace app::appmessage
