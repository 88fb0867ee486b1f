/*
 * Builds the byte string of one UTXO by writing its outpoint and entry fields, in a fixed order,
 * into a growing buffer that is then handed to the caller. The first write that fails ends the
 * work, and its error is returned instead of a partial result.
 */
#include "domain/consensus/utils/utxo/utxo.h"
#include "util/binaryserializer/binaryserializer.h"

namespace domain::consensus::utils::utxo {

namespace bs = util::binaryserializer;

namespace {

template <bs::ByteWriter W>
util::errors::Result<void> writeUTXO(W& w, const UTXOEntry& entry, const DomainOutpoint& outpoint) {
  QEL_RETURN_IF_ERROR(w.Write(outpoint.TransactionID.Bytes()));
  QEL_RETURN_IF_ERROR(bs::PutUint32(w, outpoint.Index));
  // The DAA score comes before the amount here, unlike in the stored forms.
  QEL_RETURN_IF_ERROR(bs::PutUint64(w, entry.BlockDAAScore()));
  QEL_RETURN_IF_ERROR(bs::PutUint64(w, entry.Amount()));
  QEL_RETURN_IF_ERROR(bs::PutUint8(w, entry.IsCoinbase() ? 1 : 0));
  const auto& spk = entry.ScriptPublicKey();
  QEL_RETURN_IF_ERROR(bs::PutUint16(w, spk.Version));
  // Eight bytes even for an empty script, so an element is 63 bytes plus the script.
  QEL_RETURN_IF_ERROR(bs::PutUint64(w, static_cast<std::uint64_t>(spk.Script.size())));
  return w.Write(spk.Script);
}

}  // namespace

util::errors::Result<std::vector<std::uint8_t>> SerializeUTXO(const UTXOEntry& entry,
                                                              const DomainOutpoint& outpoint) {
  bs::BufferWriter w;
  QEL_RETURN_IF_ERROR(writeUTXO(w, entry, outpoint));
  return w.Take();
}

}  // namespace domain::consensus::utils::utxo
