#pragma once

// The keys file's document. Persisted: the key names, their order and the
// hexadecimal form are the file format that every existing wallet has.
//
//   document  = "{" "version":N [,"numThreads":N] ,"encryptedMnemonics":[mnemonic,...]
//               ,"publicKeys":[text,...] ,"minimumSignatures":N ,"cosignerIndex":N
//               ,"lastUsedExternalIndex":N ,"lastUsedInternalIndex":N ,"ecdsa":bool "}" LF
//   mnemonic  = "{" "cipher":hex ,"salt":hex "}"
//
// Written compact on one line; "numThreads" only when not 0. Read from the
// first JSON value on, whatever follows it; a key outside the grammar at any
// level is refused, a missing key (or null) reads as zero or empty.

#include <cstddef>
#include <string>
#include <string_view>

#include "cmd/qelwallet/keys/keys.h"
#include "util/errors/errors.h"

namespace cmd::qelwallet::keys {

// The most bytes of a document read; anything past the first value is never
// looked at, so only a document itself this long is refused.
inline constexpr std::size_t kMaxDocumentBytes = 1 << 20;
// Nesting deeper than this is refused while parsing (the grammar needs 3).
inline constexpr std::size_t kMaxDocumentDepth = 16;

// The document of `file`, with its final line feed. Error: a public key
// that is not valid UTF-8 ("cannot encode the keys file: ...").
util::errors::Result<std::string> EncodeDocument(const File& file);

// The file held by the first JSON value of `bytes`, with the given path.
// Errors name the path: "keys file %s: ..." for invalid JSON, an unknown
// key, a wrong type, a number out of range or bad hexadecimal; "keys file %s
// holds no wallet" for null or a null mnemonic. `cut` says that `bytes` are
// the first kMaxDocumentBytes of a longer file: a value still open at their
// end is "keys file %s: the document is longer than %d bytes".
util::errors::Result<File> DecodeDocument(std::string_view bytes, const std::string& path,
                                          bool cut);

}  // namespace cmd::qelwallet::keys
