/*
 * Converts outpoints, transactions and whole blocks between consensus values and their RPC text
 * form. The block functions do the header themselves and hand each transaction to the matching
 * transaction function; on the parsing side that one in turn hands each input's outpoint to the
 * outpoint parser. Parsers collect their parts in local variables and assemble the result last, so
 * an early return on an error leaves nothing half-built for the caller. No state is kept between
 * calls.
 */
#include "app/appmessage/rpc_domain_converters.h"

#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "util/bigint/bigint.h"
#include "util/hex/hex.h"

namespace app::appmessage {

namespace blockheader = domain::consensus::utils::blockheader;
namespace subnetworks = domain::consensus::utils::subnetworks;
using util::errors::Error;
using util::errors::Result;

namespace {

// Plain range tests do not depend on the locale and accept a negative char, which std::isxdigit
// would not.
bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The big-integer parser would take a sign and skip blanks; blue work is
// unsigned, so only bare hexadecimal digits are let through to it.
Result<util::bigint::BigInt> parseBlueWork(const std::string& text) {
  // Starts false for empty text, because the loop below would not run and would otherwise let it
  // pass as all digits.
  bool digitsOnly = !text.empty();
  // Once false the flag stays false: "0x1f" fails at the x, and the valid digits after it cannot
  // turn it back.
  for (char c : text) digitsOnly = digitsOnly && isHexDigit(c);
  if (digitsOnly) {
    auto value = util::bigint::BigInt::FromString(text, 16);
    if (value.has_value()) return std::move(*value);
  }
  // Reached both for a refused character and for a failure of the big-integer parser, so callers
  // see one message that quotes the text as it came.
  return Error::Newf("failed to parse blue work: %s", text);
}

}  // namespace

// Also used for each input of a transaction, so a change to its errors shows up in transaction and
// block parsing too. The index is taken over without a range check.
Result<externalapi::DomainOutpoint> RPCOutpointToDomainOutpoint(const RPCOutpoint& outpoint) {
  QEL_ASSIGN_OR_RETURN(auto hash, externalapi::NewDomainHashFromString(outpoint.TransactionID));
  return externalapi::DomainOutpoint{externalapi::DomainTransactionID(hash), outpoint.Index};
}

// The order of the steps decides which error is reported when several fields are bad: a bad script
// in the second input hides a bad output script, since all inputs are parsed first.
Result<externalapi::DomainTransaction> RPCTransactionToDomainTransaction(
    const RPCTransaction& transaction) {
  std::vector<externalapi::DomainTransactionInput> inputs;
  inputs.reserve(transaction.Inputs.size());
  for (const auto& in : transaction.Inputs) {
    externalapi::DomainTransactionInput input;
    QEL_ASSIGN_OR_RETURN(input.PreviousOutpoint, RPCOutpointToDomainOutpoint(in.PreviousOutpoint));
    QEL_ASSIGN_OR_RETURN(input.SignatureScript, util::hex::Decode(in.SignatureScript));
    input.Sequence = in.Sequence;
    input.SigOpCount = in.SigOpCount;
    inputs.push_back(std::move(input));
  }
  std::vector<externalapi::DomainTransactionOutput> outputs;
  outputs.reserve(transaction.Outputs.size());
  for (const auto& out : transaction.Outputs) {
    externalapi::DomainTransactionOutput output;
    output.Value = out.Amount;
    QEL_ASSIGN_OR_RETURN(output.ScriptPublicKey.Script,
                         util::hex::Decode(out.ScriptPublicKey.Script));
    output.ScriptPublicKey.Version = out.ScriptPublicKey.Version;
    outputs.push_back(std::move(output));
  }
  // The ID is 20 bytes, so 40 digits; 38 digits are refused with "Want: 20, got: 19".
  QEL_ASSIGN_OR_RETURN(auto subnetworkID, subnetworks::FromString(transaction.SubnetworkID));
  QEL_ASSIGN_OR_RETURN(auto payload, util::hex::Decode(transaction.Payload));

  externalapi::DomainTransaction tx;
  tx.Version = transaction.Version;
  tx.Inputs = std::move(inputs);
  tx.Outputs = std::move(outputs);
  tx.LockTime = transaction.LockTime;
  tx.SubnetworkID = subnetworkID;
  tx.Gas = transaction.Gas;
  tx.Payload = std::move(payload);
  return tx;
}

// Field by field the inverse of RPCTransactionToDomainTransaction; a field added to one has to be
// added to the other, or a round trip loses it.
RPCTransaction DomainTransactionToRPCTransaction(
    const externalapi::DomainTransaction& transaction) {
  RPCTransaction tx;
  tx.Version = transaction.Version;
  tx.Inputs.reserve(transaction.Inputs.size());
  for (const auto& in : transaction.Inputs) {
    RPCTransactionInput input;
    input.PreviousOutpoint =
        RPCOutpoint{in.PreviousOutpoint.TransactionID.String(), in.PreviousOutpoint.Index};
    input.SignatureScript = util::hex::Encode(in.SignatureScript);
    input.Sequence = in.Sequence;
    input.SigOpCount = in.SigOpCount;
    tx.Inputs.push_back(std::move(input));
  }
  tx.Outputs.reserve(transaction.Outputs.size());
  for (const auto& out : transaction.Outputs) {
    RPCTransactionOutput output;
    output.Amount = out.Value;
    output.ScriptPublicKey = RPCScriptPublicKey{out.ScriptPublicKey.Version,
                                                util::hex::Encode(out.ScriptPublicKey.Script)};
    tx.Outputs.push_back(std::move(output));
  }
  tx.LockTime = transaction.LockTime;
  tx.SubnetworkID = transaction.SubnetworkID.String();
  tx.Gas = transaction.Gas;
  tx.Payload = util::hex::Encode(transaction.Payload);
  return tx;
}

// The header pointer and every transaction pointer are dereferenced without a test, so the block
// must have a header and no null transactions.
RPCBlock DomainBlockToRPCBlock(const externalapi::DomainBlock& block) {
  const externalapi::BlockHeader& header = *block.Header;
  RPCBlock out;
  // A reference into the result: what is written to h lands in out.Header.
  RPCBlockHeader& h = out.Header;
  h.Version = header.Version();
  h.Parents.reserve(header.Parents().size());
  for (const auto& level : header.Parents()) {
    RPCBlockLevelParents parents;
    parents.ParentHashes.reserve(level.size());
    for (const auto& hash : level) parents.ParentHashes.push_back(hash.String());
    h.Parents.push_back(std::move(parents));
  }
  h.HashMerkleRoot = header.HashMerkleRoot().String();
  h.AcceptedIDMerkleRoot = header.AcceptedIDMerkleRoot().String();
  h.UTXOCommitment = header.UTXOCommitment().String();
  h.Timestamp = header.TimeInMilliseconds();
  h.Bits = header.Bits();
  h.Nonce = header.Nonce();
  h.DAAScore = header.DAAScore();
  h.BlueScore = header.BlueScore();
  // Base 16 without a prefix; zero becomes "0". Both are forms that parseBlueWork takes back.
  h.BlueWork = header.BlueWork().ToString(16);
  h.PruningPoint = header.PruningPoint().String();
  out.Transactions.reserve(block.Transactions.size());
  for (const auto& tx : block.Transactions) {
    out.Transactions.push_back(DomainTransactionToRPCTransaction(*tx));
  }
  return out;
}

// Header text is parsed first, then the transactions, and the version range is tested last. A
// block with version 65536 and a bad merkle root therefore reports the merkle root.
Result<externalapi::DomainBlock> RPCBlockToDomainBlock(const RPCBlock& block) {
  const RPCBlockHeader& h = block.Header;
  std::vector<externalapi::BlockLevelParents> parents;
  parents.reserve(h.Parents.size());
  // A level's position in the list is its level number, so order is kept and an empty level stays
  // in place as an empty list.
  for (const auto& level : h.Parents) {
    externalapi::BlockLevelParents hashes;
    hashes.reserve(level.ParentHashes.size());
    for (const auto& text : level.ParentHashes) {
      QEL_ASSIGN_OR_RETURN(auto hash, externalapi::NewDomainHashFromString(text));
      hashes.push_back(hash);
    }
    parents.push_back(std::move(hashes));
  }
  QEL_ASSIGN_OR_RETURN(auto hashMerkleRoot, externalapi::NewDomainHashFromString(h.HashMerkleRoot));
  QEL_ASSIGN_OR_RETURN(auto acceptedIDMerkleRoot,
                       externalapi::NewDomainHashFromString(h.AcceptedIDMerkleRoot));
  QEL_ASSIGN_OR_RETURN(auto utxoCommitment, externalapi::NewDomainHashFromString(h.UTXOCommitment));
  QEL_ASSIGN_OR_RETURN(auto blueWork, parseBlueWork(h.BlueWork));
  QEL_ASSIGN_OR_RETURN(auto pruningPoint, externalapi::NewDomainHashFromString(h.PruningPoint));

  std::vector<std::shared_ptr<externalapi::DomainTransaction>> transactions;
  transactions.reserve(block.Transactions.size());
  for (const auto& rpcTx : block.Transactions) {
    QEL_ASSIGN_OR_RETURN(auto tx, RPCTransactionToDomainTransaction(rpcTx));
    // The domain block holds its transactions through shared pointers, so each parsed value is
    // moved into an allocation of its own.
    transactions.push_back(std::make_shared<externalapi::DomainTransaction>(std::move(tx)));
  }
  // Narrowing would turn 65536 into version 0: a different, valid-looking
  // header.
  if (h.Version > std::numeric_limits<std::uint16_t>::max()) {
    return Error::New("Invalid block header version - bigger then uint16");
  }

  externalapi::DomainBlock out;
  // The cast loses nothing, as larger versions have returned above. The parents and the blue work
  // are moved from here and must not be read afterwards.
  out.Header = blockheader::NewImmutableBlockHeader(
      static_cast<std::uint16_t>(h.Version), std::move(parents), hashMerkleRoot,
      acceptedIDMerkleRoot, utxoCommitment, h.Timestamp, h.Bits, h.Nonce, h.DAAScore, h.BlueScore,
      std::move(blueWork), pruningPoint);
  out.Transactions = std::move(transactions);
  return out;
}

}  // namespace app::appmessage
