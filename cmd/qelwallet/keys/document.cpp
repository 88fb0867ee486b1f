/*
 * Turns a wallet's File into its one-line JSON document and back. Reading has two stages:
 * boundedBuilder receives the parser's events and builds a JSON value of limited depth, then
 * decode checks keys, types and ranges and fills the File. A failed stage ends the read with an
 * error that names the path, and a partly filled File is dropped. Writing goes through an ordered
 * JSON value, so the order of the assignments is the order in the file.
 */
#include "cmd/qelwallet/keys/document.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "util/hex/hex.h"

namespace cmd::qelwallet::keys {

using util::errors::Error;
using util::errors::Result;
using json = nlohmann::json;

namespace {

// The library's message quotes the token it failed on, which in a hostile
// file can be a megabyte of text.
std::string shortened(std::string message) {
  // A message of 200 bytes stays whole; one of 1000 becomes its first 200 and three dots, 203 in
  // all.
  constexpr std::size_t kMax = 200;
  if (message.size() > kMax) message = message.substr(0, kMax) + "...";
  return message;
}

// Builds the parsed value like the library's own DOM parser, but refuses
// nesting past kMaxDocumentDepth before it costs memory or stack.
class boundedBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(string_t& k) {
    // operator[] adds the member as null or finds the one of that name, so with a duplicate key
    // the last value wins. The pointer is used for the value that follows the key, which is the
    // parser's next event.
    member_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error_ = shortened(e.what());
    position_ = position;
    return false;
  }

  json& Root() { return root_; }
  const std::string& Error() const { return error_; }
  // The byte after the last one the parser read when it failed.
  std::size_t Position() const { return position_; }

 private:
  // Puts a value where the parser now stands and returns its address: the root, the end of the
  // open array, or the member that key() chose. The addresses on the stack stay valid because a
  // container gets no new element while one inside it is still open.
  json* place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(value));
      return &stack_.back()->back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json value) {
    // The check comes before place(), so the refused container is never stored. With 16 levels
    // open, the 17th bracket fails here. position_ stays 0, so DecodeDocument does not take the
    // refusal for a cut document.
    if (stack_.size() >= kMaxDocumentDepth) {
      error_ = "nested deeper than " + std::to_string(kMaxDocumentDepth) + " levels";
      return false;
    }
    stack_.push_back(place(std::move(value)));
    return true;
  }

  json root_;
  std::vector<json*> stack_;
  json* member_ = nullptr;
  std::string error_;
  std::size_t position_ = 0;
};

template <typename... Args>
Error bad(const std::string& path, const char* format, const Args&... args) {
  // The path is joined on outside Sprintf, so a percent sign in it is not read as a directive.
  return Error::New("keys file " + path + ": " + util::errors::Sprintf(format, args...));
}

Error noWallet(const std::string& path) {
  return Error::Newf("keys file %s holds no wallet", path);
}

// A member that is missing or null reads as its zero value, as the first
// format's writer left empty lists as null.
bool absent(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null();
}

template <typename T>
Result<T> unsignedMember(const json& object, const char* key, const std::string& path) {
  if (absent(object, key)) return T{0};
  const json& v = object.at(key);
  // The parser stores -1 as signed and 1.5 as floating point, so both fail the first test. The
  // range test comes before the cast, which would turn 256 into 0 for an 8-bit member.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
    return bad(path, "\"%s\" is not a whole number from 0 to %d", key,
               static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
  }
  return static_cast<T>(v.get<std::uint64_t>());
}

Result<std::vector<std::uint8_t>> hexMember(const json& object, const char* key, std::size_t index,
                                            const std::string& path) {
  // An absent text gives no bytes; whether a cipher is long enough is left to decryption.
  if (absent(object, key)) return std::vector<std::uint8_t>{};
  const json& v = object.at(key);
  if (!v.is_string()) return bad(path, "\"%s\" of encrypted mnemonic %d is not a text", key, index);
  auto bytes = util::hex::Decode(v.get_ref<const std::string&>());
  if (!bytes) {
    return bad(path, "\"%s\" of encrypted mnemonic %d: %s", key, index, bytes.error().Message());
  }
  return std::move(bytes).value();
}

Result<void> checkKeys(const json& object, std::initializer_list<const char*> known,
                       const std::string& where, const std::string& path) {
  for (const auto& [k, v] : object.items()) {
    bool found = false;
    for (const char* name : known) found = found || k == name;
    if (!found) return bad(path, "unknown key \"%s\"%s", k, where);
  }
  return util::errors::Ok();
}

// What File's own members receive; the rest goes straight into `file`.
struct privateFields {
  std::uint32_t lastUsedExternalIndex = 0;
  std::uint32_t lastUsedInternalIndex = 0;
};

Result<void> decode(const json& doc, const std::string& path, File& file, privateFields& rest) {
  if (doc.is_null()) return noWallet(path);
  if (!doc.is_object()) return bad(path, "the document is not a JSON object");
  // Unknown keys are refused before any value is read: File has no place for them, so they would
  // be lost when the document is written again.
  QEL_RETURN_IF_ERROR(
      checkKeys(doc,
                {"version", "numThreads", "encryptedMnemonics", "publicKeys", "minimumSignatures",
                 "cosignerIndex", "lastUsedExternalIndex", "lastUsedInternalIndex", "ecdsa"},
                "", path));
  QEL_ASSIGN_OR_RETURN(file.Version, unsignedMember<std::uint32_t>(doc, "version", path));
  QEL_ASSIGN_OR_RETURN(file.NumThreads, unsignedMember<std::uint8_t>(doc, "numThreads", path));
  QEL_ASSIGN_OR_RETURN(file.MinimumSignatures,
                       unsignedMember<std::uint32_t>(doc, "minimumSignatures", path));
  QEL_ASSIGN_OR_RETURN(file.CosignerIndex,
                       unsignedMember<std::uint32_t>(doc, "cosignerIndex", path));
  if (!absent(doc, "ecdsa")) {
    if (!doc.at("ecdsa").is_boolean()) return bad(path, "\"ecdsa\" is not true or false");
    file.ECDSA = doc.at("ecdsa").get<bool>();
  }
  if (!absent(doc, "encryptedMnemonics")) {
    const json& list = doc.at("encryptedMnemonics");
    if (!list.is_array()) return bad(path, "\"encryptedMnemonics\" is not a list");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const json& m = list[i];
      // A null list reads as empty, but a null entry inside the list means no wallet and ends the
      // read.
      if (m.is_null()) return noWallet(path);
      if (!m.is_object()) return bad(path, "encrypted mnemonic %d is not a JSON object", i);
      QEL_RETURN_IF_ERROR(checkKeys(m, {"cipher", "salt"},
                                    util::errors::Sprintf(" in encrypted mnemonic %d", i), path));
      EncryptedMnemonic em;
      QEL_ASSIGN_OR_RETURN(em.cipher, hexMember(m, "cipher", i, path));
      QEL_ASSIGN_OR_RETURN(em.salt, hexMember(m, "salt", i, path));
      file.EncryptedMnemonics.push_back(std::move(em));
    }
  }
  if (!absent(doc, "publicKeys")) {
    const json& list = doc.at("publicKeys");
    if (!list.is_array()) return bad(path, "\"publicKeys\" is not a list");
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_string()) return bad(path, "public key %d is not a text", i);
      file.ExtendedPublicKeys.push_back(list[i].get<std::string>());
    }
  }
  QEL_ASSIGN_OR_RETURN(rest.lastUsedExternalIndex,
                       unsignedMember<std::uint32_t>(doc, "lastUsedExternalIndex", path));
  QEL_ASSIGN_OR_RETURN(rest.lastUsedInternalIndex,
                       unsignedMember<std::uint32_t>(doc, "lastUsedInternalIndex", path));
  return util::errors::Ok();
}

}  // namespace

Result<std::string> EncodeDocument(const File& file) {
  try {
    nlohmann::ordered_json doc;
    doc["version"] = file.Version;
    // Left out at 0, which is what a missing key reads back as.
    if (file.NumThreads != 0) doc["numThreads"] = file.NumThreads;
    // Made an array at once, so a file without mnemonics writes [] and not null.
    auto mnemonics = nlohmann::ordered_json::array();
    for (const auto& m : file.EncryptedMnemonics) {
      nlohmann::ordered_json entry;
      entry["cipher"] = util::hex::Encode(m.cipher);
      entry["salt"] = util::hex::Encode(m.salt);
      mnemonics.push_back(std::move(entry));
    }
    doc["encryptedMnemonics"] = std::move(mnemonics);
    doc["publicKeys"] = file.ExtendedPublicKeys;
    doc["minimumSignatures"] = file.MinimumSignatures;
    doc["cosignerIndex"] = file.CosignerIndex;
    doc["lastUsedExternalIndex"] = file.LastUsedExternalIndex();
    doc["lastUsedInternalIndex"] = file.LastUsedInternalIndex();
    doc["ecdsa"] = file.ECDSA;
    // dump() throws on a text that is not valid UTF-8, such as a public key with the byte 0xff;
    // the handler below turns this into an Error.
    return doc.dump() + "\n";
  } catch (const std::exception& e) {
    return Error::Newf("cannot encode the keys file: %s", e.what());
  }
}

Result<File> DecodeDocument(std::string_view bytes, const std::string& path, bool cut) {
  boundedBuilder builder;
  bool parsed = false;
  try {
    parsed = json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::json,
                             /*strict=*/false);
  } catch (const std::exception& e) {
    return bad(path, "%s", shortened(e.what()));
  }
  // A cut document fails where its bytes run out, so the position is at the end. A syntax error
  // earlier in the same bytes has a smaller position and keeps the parser's message.
  if (!parsed && cut && builder.Position() >= bytes.size()) {
    return bad(path, "the document is longer than %d bytes", kMaxDocumentBytes);
  }
  // The message goes in as an argument, as the text it quotes may hold percent signs.
  if (!parsed) return bad(path, "%s", builder.Error());
  File file;
  privateFields rest;
  // The library's accessors throw on a type mismatch; the catch keeps such an exception from
  // leaving a function that reports by Result.
  try {
    QEL_RETURN_IF_ERROR(decode(builder.Root(), path, file, rest));
  } catch (const std::exception& e) {
    return bad(path, "%s", shortened(e.what()));
  }
  // decode hands these over in privateFields because they are File's own members. They are set
  // here, after the last step that can fail.
  file.lastUsedExternalIndex_ = rest.lastUsedExternalIndex;
  file.lastUsedInternalIndex_ = rest.lastUsedInternalIndex;
  file.path_ = path;
  return file;
}

}  // namespace cmd::qelwallet::keys
