/*
 * Converts transactions and partially signed transactions between the domain structs and protobuf
 * messages, and those messages to and from bytes. Writing goes through the toProto overloads and
 * then serialize; reading goes through parse and then the fromProto overloads, which check
 * presence, ranges and lengths before a value enters a domain struct. The plain and the partially
 * signed forms share the same transaction converters, so a change to one of these affects both.
 * Reading builds its result in a local and returns it only once the last check has passed.
 */
#include "cmd/qelwallet/libqelwallet/serialization/serialization.h"

#include <climits>
#include <limits>
#include <utility>

#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "wallet.pb.h"

namespace cmd::qelwallet::libqelwallet::serialization {

namespace pb = ::protoserialization;
using util::errors::Error;
using util::errors::Result;

namespace {

// Gives absent fields one wording; callers pass the schema's spelling of the field, as in "tx is
// missing".
Error missing(const char* field) { return Error::Newf("%s is missing", field); }

// Serves both the transaction's own outputs and the spent output stored with each partially signed
// input.
void toProto(const externalapi::DomainTransactionOutput& out, pb::TransactionOutput* p) {
  p->set_value(out.Value);
  auto* spk = p->mutable_scriptpublickey();
  spk->set_script(out.ScriptPublicKey.Script.data(), out.ScriptPublicKey.Script.size());
  spk->set_version(out.ScriptPublicKey.Version);
}

void toProto(const externalapi::DomainTransaction& tx, pb::TransactionMessage* p) {
  p->set_version(tx.Version);
  // Reserving only avoids regrowth; the elements are still added one at a time, which keeps the
  // inputs in order.
  p->mutable_inputs()->Reserve(static_cast<int>(tx.Inputs.size()));
  for (const auto& in : tx.Inputs) {
    auto* pin = p->add_inputs();
    auto* outpoint = pin->mutable_previousoutpoint();
    const auto id = in.PreviousOutpoint.TransactionID.Bytes();
    outpoint->mutable_transactionid()->set_bytes(id.data(), id.size());
    outpoint->set_index(in.PreviousOutpoint.Index);
    pin->set_signaturescript(in.SignatureScript.data(), in.SignatureScript.size());
    pin->set_sequence(in.Sequence);
    pin->set_sigopcount(in.SigOpCount);
  }
  p->mutable_outputs()->Reserve(static_cast<int>(tx.Outputs.size()));
  for (const auto& out : tx.Outputs) toProto(out, p->add_outputs());
  p->set_locktime(tx.LockTime);
  // Always present, the native all-zero ID too.
  const auto subnetwork = tx.SubnetworkID.Bytes();
  // The reader refuses a message without this field, so leaving it out for the native ID would
  // produce bytes that cannot be read back.
  p->mutable_subnetworkid()->set_bytes(subnetwork.data(), subnetwork.size());
  p->set_gas(tx.Gas);
  p->set_payload(tx.Payload.data(), tx.Payload.size());
}

// The span borrows the string's storage, so it may be used only while the message that owns the
// string is alive and unchanged.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Versions are wider in the message than in the struct, so the range is checked before the cast:
// 65535 is kept, while 65536 would otherwise turn into 0.
Result<externalapi::DomainTransactionOutput> fromProto(const pb::TransactionOutput& p) {
  // Reading an absent submessage through its accessor yields a default instance, not a failure, so
  // presence has to be asked for explicitly.
  if (!p.has_scriptpublickey()) return missing("scriptPublicKey");
  const auto& spk = p.scriptpublickey();
  if (spk.version() > std::numeric_limits<std::uint16_t>::max()) {
    return Error::Newf("protoOutput.ScriptPublicKey.Version is %d and is too big to be a uint16",
                       std::uint64_t{spk.version()});
  }
  externalapi::DomainTransactionOutput out;
  out.Value = p.value();
  out.ScriptPublicKey.Script = externalapi::ScriptBytes(bytesOf(spk.script()));
  out.ScriptPublicKey.Version = static_cast<std::uint16_t>(spk.version());
  return out;
}

// The count must fit one byte: 255 is accepted, while 256 is refused because the cast below would
// make it 0.
Result<externalapi::DomainTransactionInput> fromProto(const pb::TransactionInput& p) {
  if (p.sigopcount() > std::numeric_limits<std::uint8_t>::max()) {
    return Error::New("TransactionInput SigOpCount > math.MaxUint8");
  }
  if (!p.has_previousoutpoint()) return missing("previousOutpoint");
  const auto& outpoint = p.previousoutpoint();
  if (!outpoint.has_transactionid()) return Error::New("protoTxID is nil");
  // The ID's length is checked by this call: 31 bytes give "invalid hash size. Want: 32, got: 31".
  QEL_ASSIGN_OR_RETURN(const auto id, externalapi::NewDomainHashFromByteSlice(
                                          bytesOf(outpoint.transactionid().bytes())));
  externalapi::DomainTransactionInput in;
  in.PreviousOutpoint = {externalapi::DomainTransactionID(id), outpoint.index()};
  const auto script = bytesOf(p.signaturescript());
  in.SignatureScript.assign(script.begin(), script.end());
  in.Sequence = p.sequence();
  in.SigOpCount = static_cast<std::uint8_t>(p.sigopcount());
  return in;
}

// The checks run in the order version, inputs, outputs, subnetwork, and the first failure is the
// one reported. A message with no fields therefore passes the first three and ends with
// "subnetworkId is missing".
Result<externalapi::DomainTransaction> fromProto(const pb::TransactionMessage& p) {
  if (p.version() > std::numeric_limits<std::uint16_t>::max()) {
    return Error::Newf("protoTransaction.Version is %d and is too big to be a uint16",
                       std::uint64_t{p.version()});
  }
  externalapi::DomainTransaction tx;
  tx.Version = static_cast<std::uint16_t>(p.version());
  // The count is that of inputs already parsed into the message, not a number merely claimed by
  // the bytes, so the reservation stays in proportion to what was read.
  tx.Inputs.reserve(static_cast<size_t>(p.inputs_size()));
  for (const auto& in : p.inputs()) {
    QEL_ASSIGN_OR_RETURN(auto converted, fromProto(in));
    tx.Inputs.push_back(std::move(converted));
  }
  tx.Outputs.reserve(static_cast<size_t>(p.outputs_size()));
  for (const auto& out : p.outputs()) {
    QEL_ASSIGN_OR_RETURN(auto converted, fromProto(out));
    tx.Outputs.push_back(std::move(converted));
  }
  if (!p.has_subnetworkid()) return missing("subnetworkId");
  QEL_ASSIGN_OR_RETURN(tx.SubnetworkID, domain::consensus::utils::subnetworks::FromBytes(
                                            bytesOf(p.subnetworkid().bytes())));
  tx.LockTime = p.locktime();
  tx.Gas = p.gas();
  const auto payload = bytesOf(p.payload());
  tx.Payload.assign(payload.begin(), payload.end());
  return tx;
}

// ParseFromArray takes its length as an int, so longer input is refused before the cast could
// change its size. Empty input parses successfully as a message with no fields; it is the presence
// checks in the callers that turn it down.
template <typename Message>
bool parse(Message& message, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return false;
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// The buffer is allocated at the exact encoded size, so it needs no trimming afterwards. Sizes
// above INT_MAX are refused because SerializeToArray takes an int; what only names the message in
// the error text.
template <typename Message>
Result<std::vector<std::uint8_t>> serialize(const Message& message, const char* what) {
  const size_t size = message.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) return Error::Newf("failed to serialize %s", what);
  std::vector<std::uint8_t> out(size);
  if (!message.SerializeToArray(out.data(), static_cast<int>(size))) {
    return Error::Newf("failed to serialize %s", what);
  }
  return out;
}

}  // namespace

// Counts the slots that are filled and neither verifies a signature nor compares the total with
// MinimumSignatures. Three pairs holding 65, 0 and 65 signature bytes give 2.
std::uint32_t PartiallySignedInput::SignatureCount() const {
  std::uint32_t n = 0;
  for (const auto& pair : PubKeySignaturePairs) {
    if (pair.HasSignature()) ++n;
  }
  return n;
}

PartiallySignedTransaction PartiallySignedTransaction::Clone() const {
  PartiallySignedTransaction out;
  out.Tx = Tx.Clone();
  // Every member is a value (strings, vectors, scripts), so copies are deep.
  out.PartiallySignedInputs = PartiallySignedInputs;
  return out;
}

// Callers must keep one partially signed input per transaction input, in the same order: the
// lengths are not compared here, but the reader refuses lists that differ.
Result<std::vector<std::uint8_t>> SerializePartiallySignedTransaction(
    const PartiallySignedTransaction& tx) {
  pb::PartiallySignedTransaction p;
  toProto(tx.Tx, p.mutable_tx());
  p.mutable_partiallysignedinputs()->Reserve(static_cast<int>(tx.PartiallySignedInputs.size()));
  for (const auto& in : tx.PartiallySignedInputs) {
    auto* pin = p.add_partiallysignedinputs();
    toProto(in.PrevOutput, pin->mutable_prevoutput());
    pin->set_minimumsignatures(in.MinimumSignatures);
    // Unsigned pairs are written too, with an empty signature, so that each key keeps its position
    // when the bytes are read back.
    for (const auto& pair : in.PubKeySignaturePairs) {
      auto* ppair = pin->add_pubkeysignaturepairs();
      ppair->set_extendedpubkey(pair.ExtendedPublicKey);
      ppair->set_signature(pair.Signature.data(), pair.Signature.size());
    }
    pin->set_derivationpath(in.DerivationPath);
  }
  return serialize(p, "partially signed transaction");
}

// Conversion stops at the first error, and the comparison of the two list lengths comes last, when
// both are complete.
Result<PartiallySignedTransaction> DeserializePartiallySignedTransaction(
    std::span<const std::uint8_t> bytes) {
  pb::PartiallySignedTransaction p;
  if (!parse(p, bytes)) return Error::New("failed to parse partially signed transaction");
  if (!p.has_tx()) return missing("tx");
  PartiallySignedTransaction out;
  QEL_ASSIGN_OR_RETURN(out.Tx, fromProto(p.tx()));
  out.PartiallySignedInputs.reserve(static_cast<size_t>(p.partiallysignedinputs_size()));
  for (const auto& pin : p.partiallysignedinputs()) {
    PartiallySignedInput in;
    if (!pin.has_prevoutput()) return missing("prevOutput");
    // The spent output passes the same checks as a transaction output, so an error about its
    // script or version reads the same for either.
    QEL_ASSIGN_OR_RETURN(in.PrevOutput, fromProto(pin.prevoutput()));
    in.MinimumSignatures = pin.minimumsignatures();
    in.PubKeySignaturePairs.reserve(static_cast<size_t>(pin.pubkeysignaturepairs_size()));
    for (const auto& ppair : pin.pubkeysignaturepairs()) {
      const auto sig = bytesOf(ppair.signature());
      in.PubKeySignaturePairs.push_back(
          {ppair.extendedpubkey(), std::vector<std::uint8_t>(sig.begin(), sig.end())});
    }
    in.DerivationPath = pin.derivationpath();
    out.PartiallySignedInputs.push_back(std::move(in));
  }
  // Signing and extraction pair the two lists by position.
  if (out.PartiallySignedInputs.size() != out.Tx.Inputs.size()) {
    // For a transaction of two inputs with three entries the text is "3 partially signed inputs
    // for 2 inputs".
    return Error::Newf("%d partially signed inputs for %d inputs", out.PartiallySignedInputs.size(),
                       out.Tx.Inputs.size());
  }
  return out;
}

Result<std::vector<std::uint8_t>> SerializeDomainTransaction(
    const externalapi::DomainTransaction& tx) {
  pb::TransactionMessage p;
  toProto(tx, &p);
  return serialize(p, "transaction");
}

// A plain transaction has no second list to match, so the checks of the shared converter are the
// whole validation.
Result<externalapi::DomainTransaction> DeserializeDomainTransaction(
    std::span<const std::uint8_t> bytes) {
  pb::TransactionMessage p;
  if (!parse(p, bytes)) return Error::New("failed to parse transaction");
  return fromProto(p);
}

}  // namespace cmd::qelwallet::libqelwallet::serialization
