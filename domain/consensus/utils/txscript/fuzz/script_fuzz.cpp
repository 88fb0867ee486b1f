// Parses and executes arbitrary pairs of signature script and script public
// key. Nothing a script holds may crash the engine, leak or reach undefined
// behaviour; a parsed script must re-encode to its own bytes.
//
// Input: byte 0 selects the variant (bit 7: script version 1; bit 6: wrap
// the second script as a pay-to-script-hash redeem script; bits 0-3: lock
// time and sequence choices), bytes 1-2 the signature script's length
// (little-endian), then the signature script and the second script.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/utils/hashes/hashes.h"
#include "domain/consensus/utils/txscript/engine.h"
#include "domain/consensus/utils/txscript/script.h"
#include "domain/consensus/utils/txscript/scriptbuilder.h"

namespace {

namespace ext = domain::consensus::model::externalapi;
namespace txs = domain::consensus::utils::txscript;

class fuzzUTXOEntry final : public ext::UTXOEntry {
 public:
  explicit fuzzUTXOEntry(ext::ScriptPublicKey spk) : spk_(std::move(spk)) {}
  std::uint64_t Amount() const override { return 5000; }
  const ext::ScriptPublicKey& ScriptPublicKey() const override { return spk_; }
  std::uint64_t BlockDAAScore() const override { return 0; }
  bool IsCoinbase() const override { return false; }
  bool Equal(const UTXOEntry& other) const override { return this == &other; }

 private:
  ext::ScriptPublicKey spk_;
};

// The bytes a parsed script came from.
std::vector<std::uint8_t> reencode(const std::vector<txs::parsedOpcode>& pops) {
  std::vector<std::uint8_t> out;
  for (const auto& pop : pops) {
    out.push_back(pop.op->value);
    if (pop.op->length < 0) {
      for (int i = 0; i < -pop.op->length; ++i) {
        out.push_back(static_cast<std::uint8_t>(pop.data.size() >> (8 * i)));
      }
    }
    out.insert(out.end(), pop.data.begin(), pop.data.end());
  }
  return out;
}

void checkParse(std::span<const std::uint8_t> script) {
  auto pops = txs::parseScript(script);
  if (pops.has_value() &&
      reencode(*pops) != std::vector<std::uint8_t>(script.begin(), script.end())) {
    std::abort();
  }
  (void)txs::IsUnspendable(script);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0];
  size_t sigLen = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
  const std::span<const std::uint8_t> rest(data + 3, size - 3);
  if (sigLen > rest.size()) sigLen = rest.size();
  std::vector<std::uint8_t> sigScript(rest.begin(),
                                      rest.begin() + static_cast<std::ptrdiff_t>(sigLen));
  std::vector<std::uint8_t> second(rest.begin() + static_cast<std::ptrdiff_t>(sigLen), rest.end());

  checkParse(sigScript);
  checkParse(second);

  ext::ScriptPublicKey spk{second, static_cast<std::uint16_t>((mode & 0x80) ? 1 : 0)};
  if ((mode & 0x40) != 0) {
    // Reach the redeem-script path: the second script becomes the redeem
    // script, pushed last by the signature script.
    auto withRedeem = txs::NewScriptBuilder();
    withRedeem.AddData(second);
    if (!withRedeem.Script().has_value()) return 0;
    sigScript.insert(sigScript.end(), withRedeem.PartialScript().begin(),
                     withRedeem.PartialScript().end());
    const auto h = domain::consensus::utils::hashes::Blake3(second);
    std::vector<std::uint8_t> p2sh = {txs::OpBlake3, txs::OpData32};
    p2sh.insert(p2sh.end(), h.begin(), h.end());
    p2sh.push_back(txs::OpEqual);
    spk.Script = p2sh;
  }
  (void)txs::IsPayToScriptHash(spk);
  (void)txs::GetPreciseSigOpCount(sigScript, spk, true);

  ext::DomainTransaction tx;
  for (int i = 0; i < 2; ++i) {
    ext::DomainTransactionInput in;
    in.PreviousOutpoint.Index = static_cast<std::uint32_t>(i);
    in.SignatureScript = sigScript;
    in.Sequence =
        (mode & 0x01) ? ~std::uint64_t{0} : ((mode & 0x02) ? (std::uint64_t{1} << 63) | 7 : 7);
    in.UTXOEntry = std::make_shared<fuzzUTXOEntry>(spk);
    tx.Inputs.push_back(std::move(in));
  }
  tx.Outputs.push_back({1000, ext::ScriptPublicKey{{txs::OpTrue}, 0}});
  tx.LockTime = (mode & 0x04) ? 600000000000ULL : ((mode & 0x08) ? 0 : 1000);

  static txs::SigCache cache(16);
  static txs::SigCacheECDSA cacheECDSA(16);
  domain::consensus::utils::consensushashing::SighashReusedValues reused;
  auto vm = txs::NewEngine(spk, tx, 1, txs::ScriptNoFlags, &cache, &cacheECDSA, reused);
  if (!vm.has_value()) return 0;
  (void)(*vm)->DisasmScript(0);
  (void)(*vm)->DisasmScript(1);
  // Step by step with the trace helpers, as a traced run would.
  for (;;) {
    (void)(*vm)->DisasmPC();
    auto done = (*vm)->Step();
    if (!done.has_value()) return 0;
    (void)(*vm)->DataStack().String();
    if (*done) break;
  }
  (void)(*vm)->CheckErrorCondition(true);
  return 0;
}
