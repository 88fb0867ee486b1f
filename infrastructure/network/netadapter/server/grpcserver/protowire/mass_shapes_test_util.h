#pragma once
// Test support: transactions and blocks of a chosen shape, for the receive
// checks that bound a transaction's and a block's mass.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/appmessage/p2p_messages.h"
#include "app/appmessage/rpc_messages.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/p2p_fixture.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/rpc_fixture.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire::testfixture {

// `inputs` inputs with `signatureScript` bytes each, `outputs` outputs with
// `script` bytes each, no payload.
inline appmessage::MsgTx shapedTx(size_t inputs, size_t signatureScript, size_t outputs,
                                  size_t script) {
  appmessage::MsgTx tx;
  tx.Version = 0;
  for (size_t i = 0; i < inputs; i++) {
    tx.TxIn.push_back(
        appmessage::NewTxIn(appmessage::NewOutpoint(txIDOf(1), static_cast<std::uint32_t>(i)),
                            std::vector<std::uint8_t>(signatureScript, 0x51), 0, 0));
  }
  for (size_t i = 0; i < outputs; i++) {
    tx.TxOut.push_back(
        {1, externalapi::ScriptPublicKey{std::vector<std::uint8_t>(script, 0x51), 0}});
  }
  tx.SubnetworkID = subnetworkOf(0);
  return tx;
}

// A coinbase shaped `coinbase` followed by `minimal` transactions of one
// input each.
inline appmessage::MsgBlock shapedBlock(const appmessage::MsgTx& coinbase, size_t minimal) {
  appmessage::MsgBlock b;
  b.Header = header(1);
  b.Transactions.push_back(coinbase);
  for (size_t i = 0; i < minimal; i++) b.Transactions.push_back(shapedTx(1, 0, 0, 0));
  return b;
}

inline appmessage::RPCTransaction shapedRPCTx(size_t inputs, size_t outputs) {
  appmessage::RPCTransaction tx;
  for (size_t i = 0; i < inputs; i++) {
    tx.Inputs.push_back({{hexOf(1), static_cast<std::uint32_t>(i)}, "", 0, 0, std::nullopt});
  }
  for (size_t i = 0; i < outputs; i++) tx.Outputs.push_back({1, {0, ""}, std::nullopt});
  tx.SubnetworkID = std::string(40, '0');
  return tx;
}

inline appmessage::RPCBlock shapedRPCBlock(size_t minimal) {
  appmessage::RPCBlock b = rpcBlock(1, 0, false);
  b.Transactions.push_back(shapedRPCTx(0, 1));
  for (size_t i = 0; i < minimal; i++) b.Transactions.push_back(shapedRPCTx(1, 0));
  return b;
}

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire::testfixture
