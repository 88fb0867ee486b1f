/*
 * Supplies the error side of element encoding: the shared sentinel and the type names put in its
 * message.
 */
#include "domain/consensus/utils/serialization/serialization.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace domain::consensus::utils::serialization {

const util::errors::Error& ErrNoEncodingForType() {
  static const util::errors::Error err =
      util::errors::Error::New("there's no encoding for this type");
  return err;
}

std::string TypeName(const std::type_info& type) {
  // The demangler would give "signed char" and a long template name for these two, so they get
  // fixed short names.
  if (type == typeid(std::int8_t)) return "int8";
  if (type == typeid(std::string)) return "string";
  int status = 0;
  // The demangler allocates with malloc, hence free as the deleter. If it fails, the raw mangled
  // name is used.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

}  // namespace domain::consensus::utils::serialization
