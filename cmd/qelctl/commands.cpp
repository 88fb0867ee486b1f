/*
 * Turns command line words into protobuf request envelopes, guided by the message schema instead
 * of code per command. A table built on first use links each listed request type to its envelope
 * member and fields, and both the printed list and the parser read that table. Parsing finds the
 * command, checks the number of arguments, creates the request inside the envelope and converts
 * the texts one by one, choosing the converter by field type. The first error ends the parse and
 * is returned in place of the envelope.
 */
#include "cmd/qelctl/commands.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "infrastructure/network/rpcclient/grpcclient/json.h"
#include "messages.pb.h"

namespace cmd::qelctl {

namespace errors = util::errors;
namespace gpb = ::google::protobuf;
using Envelope = ::protowire::OxapadMessage;

namespace {

// The request messages of the commands, in the list's order.
constexpr const char* kRequestTypes[] = {
    "AddPeerRequestMessage",
    "GetConnectedPeerInfoRequestMessage",
    "GetPeerAddressesRequestMessage",
    "GetCurrentNetworkRequestMessage",
    "GetInfoRequestMessage",
    "GetBlockRequestMessage",
    "GetBlocksRequestMessage",
    "GetHeadersRequestMessage",
    "GetBlockCountRequestMessage",
    "GetBlockDagInfoRequestMessage",
    "GetSelectedTipHashRequestMessage",
    "GetVirtualSelectedParentBlueScoreRequestMessage",
    "GetVirtualSelectedParentChainFromBlockRequestMessage",
    "ResolveFinalityConflictRequestMessage",
    "EstimateNetworkHashesPerSecondRequestMessage",
    "GetBlockTemplateRequestMessage",
    "SubmitBlockRequestMessage",
    "GetMempoolEntryRequestMessage",
    "GetMempoolEntriesRequestMessage",
    "GetMempoolEntriesByAddressesRequestMessage",
    "SubmitTransactionRequestMessage",
    "GetUtxosByAddressesRequestMessage",
    "GetBalanceByAddressRequestMessage",
    "GetCoinSupplyRequestMessage",
    "BanRequestMessage",
    "UnbanRequestMessage",
};

// Changes only an ASCII lower-case first letter: "isPermanent" becomes "IsPermanent". The result
// is for display and error texts; the field itself is reached through its descriptor.
std::string capitalised(const std::string& name) {
  std::string out = name;
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::vector<commandDescription> buildCommands() {
  const gpb::Descriptor* envelope = Envelope::descriptor();
  std::vector<commandDescription> commands;
  for (const char* typeName : kRequestTypes) {
    const gpb::FieldDescriptor* member = nullptr;
    for (int i = 0; i < envelope->field_count(); i++) {
      const gpb::FieldDescriptor* f = envelope->field(i);
      // message_type() is null for fields that hold no message, so it is tested before the name.
      // name() is the short name without the package, which is the form kRequestTypes uses.
      if (f->message_type() != nullptr && f->message_type()->name() == typeName) {
        member = f;
        break;
      }
    }
    // The member is dereferenced below, so every entry of kRequestTypes must match an envelope
    // member.
    QEL_CHECK(member != nullptr, "no envelope member carries %s", typeName);
    commandDescription command;
    const std::string type = typeName;
    // Drops the last 14 characters: "AddPeerRequestMessage" has 21, which leaves "AddPeer". Each
    // listed type must end in that suffix.
    command.name = type.substr(0, type.size() - std::string("RequestMessage").size());
    command.member = member;
    const gpb::Descriptor* request = member->message_type();
    for (int i = 0; i < request->field_count(); i++) {
      // Parameters are matched by position, so adding or reordering fields in the schema changes
      // the arguments a command expects.
      command.parameters.push_back({capitalised(request->field(i)->name()), request->field(i)});
    }
    commands.push_back(std::move(command));
  }
  return commands;
}

errors::Error syntaxError(const char* parser, const std::string& text) {
  return errors::Error::Newf("%s: parsing \"%s\": invalid syntax", parser, text);
}

errors::Error rangeError(const char* parser, const std::string& text) {
  return errors::Error::Newf("%s: parsing \"%s\": value out of range", parser, text);
}

// Only these exact spellings count; "yes" or "tRUE" is a syntax error.
errors::Result<bool> parseBool(const std::string& text) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return syntaxError("strconv.ParseBool", text);
}

// False when nothing follows `from`, so an empty text or a lone sign does not pass as a number.
bool allDigits(const std::string& text, size_t from) {
  if (from >= text.size()) return false;
  for (size_t i = from; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The text is checked before strtoll sees it, because strtoll would skip leading spaces and stop
// quietly at trailing characters.
errors::Result<std::int64_t> parseInt(const std::string& text, int bits) {
  const size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (!allDigits(text, digits)) return syntaxError("strconv.ParseInt", text);
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise look like a new one.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  // For 32 bits this is 2147483647, and -limit - 1 below gives -2147483648. The 64-bit case is
  // separate because shifting 1LL by 63 and subtracting 1 would overflow.
  const long long limit =
      bits == 64 ? std::numeric_limits<long long>::max() : (1LL << (bits - 1)) - 1;
  // At 64 bits strtoll clamps 9223372036854775808 to the limit itself, so only errno reveals the
  // overflow; the comparisons catch narrower widths.
  if (errno == ERANGE || v > limit || v < -limit - 1) return rangeError("strconv.ParseInt", text);
  return static_cast<std::int64_t>(v);
}

// No sign is allowed, not even "+". The digit check matters here because strtoull accepts "-1" and
// returns a wrapped, huge value.
errors::Result<std::uint64_t> parseUint(const std::string& text, int bits) {
  if (!allDigits(text, 0)) return syntaxError("strconv.ParseUint", text);
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  // 4294967295 for 32 bits; shifting by 64 would be undefined, hence the separate case.
  const unsigned long long limit =
      bits == 64 ? std::numeric_limits<unsigned long long>::max() : (1ULL << bits) - 1;
  if (errno == ERANGE || v > limit) return rangeError("strconv.ParseUint", text);
  return static_cast<std::uint64_t>(v);
}

// With `single`, strtof applies the float range: "1e39" is out of range there but fits a double.
errors::Result<double> parseFloat(const std::string& text, bool single) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
    return syntaxError("strconv.ParseFloat", text);
  }
  errno = 0;
  char* end = nullptr;
  const double v = single ? static_cast<double>(std::strtof(text.c_str(), &end))
                          : std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return syntaxError("strconv.ParseFloat", text);
  // ERANGE can also mean underflow. Only an infinite result is refused, so "1e-999" is stored as a
  // value at or near zero.
  if (errno == ERANGE && std::isinf(v)) return rangeError("strconv.ParseFloat", text);
  return v;
}

// Names a type for error texts: messages and enums by full schema name, such as
// "protowire.RpcBlock", other fields by their scalar type name.
std::string typeName(const gpb::FieldDescriptor* field) {
  switch (field->cpp_type()) {
    case gpb::FieldDescriptor::CPPTYPE_MESSAGE:
      return field->message_type()->full_name();
    case gpb::FieldDescriptor::CPPTYPE_ENUM:
      return field->enum_type()->full_name();
    default:
      return field->type_name();
  }
}

}  // namespace

// Built once and kept until the process ends, so parseCommand can hold pointers into it.
const std::vector<commandDescription>& commandDescriptions() {
  static const std::vector<commandDescription> commands = buildCommands();
  return commands;
}

std::string ListCommands() {
  std::string out;
  for (const auto& command : commandDescriptions()) {
    out += "\t" + command.name;
    for (const auto& parameter : command.parameters) out += " [" + parameter.name + "]";
    out += "\n";
  }
  return out;
}

errors::Result<void> stringToValue(const parameterDescription& parameter, const std::string& text,
                                   gpb::Message* request) {
  // Tested before the type, so it also works for fields no converter supports. A text field
  // therefore cannot be set to a lone "-".
  if (text == "-") return errors::Ok();
  const gpb::FieldDescriptor* field = parameter.field;
  const gpb::Reflection* reflection = request->GetReflection();
  // Repeated fields go first because cpp_type() describes only the element, and the Set calls
  // below accept singular fields only.
  if (field->is_repeated()) {
    if (field->cpp_type() != gpb::FieldDescriptor::CPPTYPE_STRING ||
        field->type() == gpb::FieldDescriptor::TYPE_BYTES) {
      return errors::Error::Newf("Unsupported slice type '%s' for parameter '%s'", typeName(field),
                                 parameter.name);
    }
    // Without this, the loop would add one empty string for an empty text.
    if (text.empty()) return errors::Ok();
    size_t start = 0;
    for (;;) {
      const size_t comma = text.find(',', start);
      // For the last piece comma is npos, and substr cuts the oversized length at the end of the
      // text. "a,b" adds "a", then "b" from position 2; "a," adds "a" and an empty string.
      reflection->AddString(request, field, text.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return errors::Ok();
  }
  switch (field->cpp_type()) {
    case gpb::FieldDescriptor::CPPTYPE_STRING:
      // Bytes fields share the C++ string type; they leave the switch here and end in the
      // unsupported type error.
      if (field->type() == gpb::FieldDescriptor::TYPE_BYTES) break;
      reflection->SetString(request, field, text);
      return errors::Ok();
    case gpb::FieldDescriptor::CPPTYPE_BOOL: {
      QEL_ASSIGN_OR_RETURN(const bool v, parseBool(text));
      reflection->SetBool(request, field, v);
      return errors::Ok();
    }
    case gpb::FieldDescriptor::CPPTYPE_INT32: {
      QEL_ASSIGN_OR_RETURN(const std::int64_t v, parseInt(text, 32));
      // parseInt has already limited v to 32 bits, so the cast loses nothing.
      reflection->SetInt32(request, field, static_cast<std::int32_t>(v));
      return errors::Ok();
    }
    case gpb::FieldDescriptor::CPPTYPE_INT64: {
      QEL_ASSIGN_OR_RETURN(const std::int64_t v, parseInt(text, 64));
      reflection->SetInt64(request, field, v);
      return errors::Ok();
    }
    case gpb::FieldDescriptor::CPPTYPE_UINT32: {
      QEL_ASSIGN_OR_RETURN(const std::uint64_t v, parseUint(text, 32));
      reflection->SetUInt32(request, field, static_cast<std::uint32_t>(v));
      return errors::Ok();
    }
    case gpb::FieldDescriptor::CPPTYPE_UINT64: {
      QEL_ASSIGN_OR_RETURN(const std::uint64_t v, parseUint(text, 64));
      reflection->SetUInt64(request, field, v);
      return errors::Ok();
    }
    case gpb::FieldDescriptor::CPPTYPE_FLOAT: {
      QEL_ASSIGN_OR_RETURN(const double v, parseFloat(text, true));
      reflection->SetFloat(request, field, static_cast<float>(v));
      return errors::Ok();
    }
    case gpb::FieldDescriptor::CPPTYPE_DOUBLE: {
      QEL_ASSIGN_OR_RETURN(const double v, parseFloat(text, false));
      reflection->SetDouble(request, field, v);
      return errors::Ok();
    }
    case gpb::FieldDescriptor::CPPTYPE_MESSAGE:
      // MutableMessage creates the nested message before the JSON is read, so a failed parse can
      // leave it present; parseCommand then drops the whole envelope.
      return infrastructure::network::rpcclient::grpcclient::JSONToMessage(
          text, reflection->MutableMessage(request, field));
    default:
      break;
  }
  return errors::Error::Newf("Unsupported type '%s' for parameter '%s'", typeName(field),
                             parameter.name);
}

errors::Result<std::unique_ptr<Envelope>> parseCommand(
    const std::vector<std::string>& commandAndParameters) {
  const std::string name = commandAndParameters.empty() ? "" : commandAndParameters[0];
  const commandDescription* command = nullptr;
  for (const auto& c : commandDescriptions()) {
    if (c.name == name) {
      command = &c;
      break;
    }
  }
  if (command == nullptr) {
    return errors::Error::Newf("unknown command: %s. Use --list-commands to list all commands",
                               name);
  }
  // An empty argument list has already returned as an unknown command, since no command has an
  // empty name, so this subtraction cannot wrap.
  const size_t given = commandAndParameters.size() - 1;
  if (given != command->parameters.size()) {
    return errors::Error::Newf("command '%s' expects %d parameters but got %d", command->name,
                               command->parameters.size(), given);
  }
  auto envelope = std::make_unique<Envelope>();
  // Creating the request through the envelope marks its member as set, so a command without
  // parameters still yields an envelope with an empty request. The envelope owns the request.
  gpb::Message* request =
      envelope->GetReflection()->MutableMessage(envelope.get(), command->member);
  for (size_t i = 0; i < given; i++) {
    QEL_RETURN_IF_ERROR(
        stringToValue(command->parameters[i], commandAndParameters[i + 1], request));
  }
  return envelope;
}

}  // namespace cmd::qelctl
