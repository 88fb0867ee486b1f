#include "util/txmass/txmass.h"

#include "domain/consensus/utils/subnetworks/subnetworks.h"

namespace util::txmass {

namespace {

bool isCoinBase(const DomainTransaction& tx) {
  return tx.SubnetworkID == domain::consensus::utils::subnetworks::SubnetworkIDCoinbase;
}

// The size of the transaction's hashing form, counted rather than written:
//   version 2 | input count 8 |
//   per input: outpoint 32 + 4, script length 8, script, sequence 8 |
//   output count 8 | per output: value 8, script version 2, length 8, script |
//   lock time 8 | subnetwork ID 20 | gas 8 | payload hash 32 | payload length 8 |
//   payload
// The input's sig-op count is not counted.
std::uint64_t transactionEstimatedSerializedSize(const DomainTransaction& tx) {
  if (isCoinBase(tx)) return 0;
  std::uint64_t size = 2 + 8;
  for (const auto& input : tx.Inputs) {
    size += 32 + 4 + 8 + input.SignatureScript.size() + 8;
  }
  size += 8;
  for (const auto& output : tx.Outputs) {
    size += 8 + 2 + 8 + output.ScriptPublicKey.Script.size();
  }
  size += 8 + 20 + 8 + 32 + 8;
  size += tx.Payload.size();
  return size;
}

}  // namespace

std::uint64_t Calculator::CalculateTransactionMass(const DomainTransaction& tx) const {
  if (isCoinBase(tx)) return 0;
  std::uint64_t size = transactionEstimatedSerializedSize(tx);

  // Two more bytes per output for the script version.
  std::uint64_t scriptPublicKeyBytes = 0;
  for (const auto& output : tx.Outputs) {
    scriptPublicKeyBytes += output.ScriptPublicKey.Script.size() + 2;
  }

  std::uint64_t sigOps = 0;
  for (const auto& input : tx.Inputs) sigOps += input.SigOpCount;

  return size * massPerTxByte_ + scriptPublicKeyBytes * massPerScriptPubKeyByte_ +
         sigOps * massPerSigOp_;
}

Calculator NewCalculator(std::uint64_t massPerTxByte, std::uint64_t massPerScriptPubKeyByte,
                         std::uint64_t massPerSigOp) {
  return Calculator(massPerTxByte, massPerScriptPubKeyByte, massPerSigOp);
}

}  // namespace util::txmass
