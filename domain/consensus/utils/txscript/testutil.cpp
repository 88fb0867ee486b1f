/*
 * Gives the script tests repeatable keys, signatures and transactions, and runs scripts through
 * the engine. A key grows from one seed byte and signs a hash in either scheme; a transaction is
 * filled with values derived from its input and output positions. RunScripts joins the parts by
 * building a spending transaction, placing the signature script in it and handing input 0 to
 * RunInput.
 */
#include "domain/consensus/utils/txscript/testutil.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "util/errors/errors.h"

namespace domain::consensus::utils::txscript::testutil {

namespace {

secp256k1_context* signingContext() {
  // Created on the first call and shared by all later ones; it is kept until the process ends.
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

}  // namespace

testKey NewTestKey(std::uint8_t seed) {
  testKey k;
  // The secret is the seed repeated 32 times, so equal seeds give equal keys. Seeds 0 and 0xff
  // fail the check below: a secret must be above zero and below the group order.
  k.secret.assign(32, seed);
  secp256k1_keypair kp;
  QEL_CHECK(secp256k1_keypair_create(signingContext(), &kp, k.secret.data()) == 1, "keypair");
  secp256k1_xonly_pubkey xonly;
  QEL_CHECK(secp256k1_keypair_xonly_pub(signingContext(), &xonly, nullptr, &kp) == 1, "xonly");
  k.schnorrPubKey.resize(32);
  secp256k1_xonly_pubkey_serialize(signingContext(), k.schnorrPubKey.data(), &xonly);
  secp256k1_pubkey pub;
  QEL_CHECK(secp256k1_ec_pubkey_create(signingContext(), &pub, k.secret.data()) == 1, "pubkey");
  k.ecdsaPubKey.resize(33);
  // Read as the buffer's capacity and then overwritten with the length written, so it must be set
  // before the call.
  size_t len = 33;
  secp256k1_ec_pubkey_serialize(signingContext(), k.ecdsaPubKey.data(), &len, &pub,
                                SECP256K1_EC_COMPRESSED);
  return k;
}

ByteString SignSchnorr(const testKey& key, const model::externalapi::DomainHash& hash) {
  secp256k1_keypair kp;
  QEL_CHECK(secp256k1_keypair_create(signingContext(), &kp, key.secret.data()) == 1, "keypair");
  ByteString sig(64);
  // The null last argument supplies no extra randomness, so the same key and hash give the same
  // signature.
  QEL_CHECK(secp256k1_schnorrsig_sign32(signingContext(), sig.data(), hash.Bytes().data(), &kp,
                                        nullptr) == 1,
            "schnorr sign");
  return sig;
}

ByteString SignECDSA(const testKey& key, const model::externalapi::DomainHash& hash) {
  secp256k1_ecdsa_signature sig;
  // Null selects the library's default nonce function, which is deterministic. The library returns
  // signatures with a low S, the form ToHighS starts from.
  QEL_CHECK(secp256k1_ecdsa_sign(signingContext(), &sig, hash.Bytes().data(), key.secret.data(),
                                 nullptr, nullptr) == 1,
            "ecdsa sign");
  ByteString out(64);
  secp256k1_ecdsa_signature_serialize_compact(signingContext(), out.data(), &sig);
  return out;
}

// Replaces S with n - S, which verifies mathematically just as well but lies in the upper half.
// The input must hold 64 bytes; R, the first 32, is kept as it is.
ByteString ToHighS(const ByteString& lowS) {
  // n, the group order, big-endian.
  static const std::uint8_t kOrder[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
                                          0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b,
                                          0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
  ByteString out = lowS;
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    // Subtracts byte by byte from the least significant end. If the last byte of S is 0x42, then
    // 0x41 - 0x42 = -1, stored as 255 with a borrow of 1 for the next byte.
    int d = kOrder[i] - lowS[static_cast<size_t>(32 + i)] - borrow;
    borrow = d < 0 ? 1 : 0;
    out[static_cast<size_t>(32 + i)] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  return out;
}

model::externalapi::DomainTransaction SpendingTx(const model::externalapi::ScriptPublicKey& spk,
                                                 size_t inputs, size_t outputs) {
  model::externalapi::DomainTransaction tx;
  for (size_t i = 0; i < inputs; ++i) {
    model::externalapi::DomainTransactionInput in;
    model::externalapi::HashArray id{};
    // Input 1 gets an id of 0x31 bytes, output index 1, sequence 11 and amount 100000001, so
    // neighbouring inputs differ in each of these.
    id.fill(static_cast<std::uint8_t>(0x30 + i));
    in.PreviousOutpoint = {model::externalapi::DomainTransactionID(id),
                           static_cast<std::uint32_t>(i)};
    in.Sequence = 10 + i;
    in.SigOpCount = 1;
    in.UTXOEntry = std::make_shared<FakeUTXOEntry>(100000000 + i, spk);
    tx.Inputs.push_back(std::move(in));
  }
  for (size_t i = 0; i < outputs; ++i) {
    tx.Outputs.push_back({5000 + i, model::externalapi::ScriptPublicKey{{0x51}, 0}});
  }
  return tx;
}

util::errors::Result<void> RunInput(const model::externalapi::DomainTransaction& tx, size_t idx,
                                    const model::externalapi::ScriptPublicKey& spk) {
  // Fresh for each run, so no cached hash carries over between transactions. It is declared before
  // the engine and therefore outlives it.
  consensushashing::SighashReusedValues reused;
  QEL_ASSIGN_OR_RETURN(
      auto vm, NewEngine(spk, tx, static_cast<int>(idx), ScriptNoFlags, nullptr, nullptr, reused));
  return vm->Execute();
}

util::errors::Result<void> RunScripts(const ByteString& sigScript, const ByteString& pkScript,
                                      std::uint16_t version) {
  model::externalapi::ScriptPublicKey spk{pkScript, version};
  auto tx = SpendingTx(spk);
  // Set before the run, and it needs the transaction to have at least one input.
  tx.Inputs[0].SignatureScript = sigScript;
  return RunInput(tx, 0, spk);
}

ByteString Cat(std::initializer_list<ByteString> parts) {
  ByteString out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ByteString Repeat(std::uint8_t b, size_t n) { return ByteString(n, b); }

std::string Describe(const util::errors::Result<void>& r) {
  if (r.has_value()) return "ok";
  const auto* e = r.error().As<Error>();
  // An error that holds no script Error has no code to print and is marked untyped, with its
  // message kept.
  return (e ? String(e->ErrorCode) : std::string("untyped")) + ": " + r.error().Message();
}

}  // namespace domain::consensus::utils::txscript::testutil
