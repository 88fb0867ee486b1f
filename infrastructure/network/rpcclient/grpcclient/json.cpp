/*
 * Converts protocol buffer messages to JSON text and back. MessageToJSON lets the library print
 * the message, parses that text into an ordered tree and has withNulls rebuild it along the
 * message's descriptor, because the printer leaves unset message fields out altogether. fieldValue
 * and withNulls call each other to go down through nested messages, lists and maps. JSONToMessage
 * relies on the library alone and only flattens its error text.
 */
#include "infrastructure/network/rpcclient/grpcclient/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

namespace infrastructure::network::rpcclient::grpcclient {

namespace errors = util::errors;
namespace gpb = ::google::protobuf;
using ordered = nlohmann::ordered_json;

namespace {

bool isWellKnown(const gpb::Descriptor* type) {
  // The prefix is 16 characters long, final dot included. These types have JSON forms of their
  // own, such as a string for a Timestamp, so they must not be rebuilt field by field.
  return std::string_view(type->full_name()).substr(0, 16) == "google.protobuf.";
}

ordered withNulls(const ordered& in, const gpb::Descriptor* type);

ordered fieldValue(const ordered& value, const gpb::FieldDescriptor* field) {
  if (field->cpp_type() != gpb::FieldDescriptor::CPPTYPE_MESSAGE ||
      isWellKnown(field->message_type())) {
    return value;
  }
  // Tested before is_repeated, which is also true of a map field; a map would otherwise be
  // returned without its nulls.
  if (field->is_map()) {
    const gpb::FieldDescriptor* mapped = field->message_type()->map_value();
    if (mapped->cpp_type() != gpb::FieldDescriptor::CPPTYPE_MESSAGE || !value.is_object()) {
      return value;
    }
    ordered out = ordered::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = withNulls(it.value(), mapped->message_type());
    }
    return out;
  }
  if (field->is_repeated()) {
    if (!value.is_array()) return value;
    ordered out = ordered::array();
    for (const auto& element : value) out.push_back(withNulls(element, field->message_type()));
    return out;
  }
  return withNulls(value, field->message_type());
}

// The object rebuilt in the fields' declared order, with a null for every
// unset singular message field outside a one-of.
ordered withNulls(const ordered& in, const gpb::Descriptor* type) {
  if (!in.is_object()) return in;
  ordered out = ordered::object();
  for (int i = 0; i < type->field_count(); i++) {
    const gpb::FieldDescriptor* field = type->field(i);
    const std::string& key = field->json_name();
    const auto it = in.find(key);
    if (it != in.end()) {
      out[key] = fieldValue(*it, field);
    } else if (!field->is_repeated() &&
               field->cpp_type() == gpb::FieldDescriptor::CPPTYPE_MESSAGE &&
               field->real_containing_oneof() == nullptr) {
      out[key] = nullptr;
    }
  }
  // Anything the printer wrote that is no declared field keeps its place
  // after them rather than being dropped.
  for (auto it = in.begin(); it != in.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = it.value();
  }
  return out;
}

// The parser's text spreads over lines (the input's excerpt, a caret); an
// error is one line.
std::string oneLine(const std::string& text) {
  // A run of line breaks becomes one blank and those at either end vanish: "a\r\n\nb\n" gives "a
  // b".
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

errors::Result<std::string> MessageToJSON(const gpb::Message& message, int indent) {
  gpb::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  std::string text;
  const auto status = gpb::util::MessageToJsonString(message, &text, options);
  if (!status.ok()) return errors::Error::New(std::string(status.message()));
  try {
    const ordered parsed = ordered::parse(text);
    // The JSON library writes one line for -1, whereas 0 would still break lines. Invalid UTF-8 is
    // replaced, where the default handler would throw.
    return withNulls(parsed, message.GetDescriptor())
        .dump(indent > 0 ? indent : -1, ' ', false, ordered::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errors::Error::New(e.what());
  }
}

errors::Result<void> JSONToMessage(const std::string& text, gpb::Message* message) {
  message->Clear();
  const auto status = gpb::util::JsonStringToMessage(text, message);
  if (!status.ok()) return errors::Error::New(oneLine(std::string(status.message())));
  return errors::Ok();
}

}  // namespace infrastructure::network::rpcclient::grpcclient
