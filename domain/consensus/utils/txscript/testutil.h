#pragma once

// Test-only helpers: a fake UTXO entry, fixed keys that sign through
// libsecp256k1, and a one-input transaction to run scripts against.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/utils/testutil/fake_utxo_entry.h"
#include "domain/consensus/utils/txscript/engine.h"

namespace domain::consensus::utils::txscript::testutil {

using ByteString = std::vector<std::uint8_t>;
using utils::testutil::FakeUTXOEntry;

// A key made from the secret 32 bytes of `seed` repeated.
struct testKey {
  ByteString secret;
  ByteString schnorrPubKey;  // 32-byte x-only
  ByteString ecdsaPubKey;    // 33-byte compressed
};
testKey NewTestKey(std::uint8_t seed);

// 64-byte signatures (no hash-type byte).
ByteString SignSchnorr(const testKey& key, const model::externalapi::DomainHash& hash);
ByteString SignECDSA(const testKey& key, const model::externalapi::DomainHash& hash);
// The same ECDSA signature with s replaced by n - s (upper half).
ByteString ToHighS(const ByteString& lowS);

// A transaction whose input `idx` of `inputs` spends scriptPubKey with
// signature scripts left empty.
model::externalapi::DomainTransaction SpendingTx(const model::externalapi::ScriptPublicKey& spk,
                                                 size_t inputs = 1, size_t outputs = 1);

// NewEngine and Execute for input idx with fresh reused values and no caches.
util::errors::Result<void> RunInput(const model::externalapi::DomainTransaction& tx, size_t idx,
                                    const model::externalapi::ScriptPublicKey& spk);
// A one-input transaction with this signature script spending spk.
util::errors::Result<void> RunScripts(const ByteString& sigScript, const ByteString& pkScript,
                                      std::uint16_t version = 0);

// Concatenation of byte strings, for writing scripts by hand.
ByteString Cat(std::initializer_list<ByteString> parts);
ByteString Repeat(std::uint8_t b, size_t n);

// "ok", or the code's name and the text: "ErrEvalFalse: false stack ...".
std::string Describe(const util::errors::Result<void>& r);

}  // namespace domain::consensus::utils::txscript::testutil
