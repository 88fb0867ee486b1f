#pragma once
// The control client's commands: one per request message it can build from
// parameters, each parameter one field of the request in declared order,
// read from the message's schema. A command is named like its request
// message without "RequestMessage"; a parameter like its field with a
// capital first letter.

#include <memory>
#include <string>
#include <vector>

#include "util/errors/errors.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace protowire {
class OxapadMessage;
}  // namespace protowire

namespace cmd::qelctl {

struct parameterDescription {
  std::string name;
  const google::protobuf::FieldDescriptor* field = nullptr;
};

struct commandDescription {
  std::string name;
  std::vector<parameterDescription> parameters;
  // The envelope member that carries the request.
  const google::protobuf::FieldDescriptor* member = nullptr;
};

// The 26 commands, in the order the command list shows them.
const std::vector<commandDescription>& commandDescriptions();

// The command list: per command a tab, the name and " [Name]" per
// parameter, and a line end.
std::string ListCommands();

// The envelope of the command named by the first argument, its fields set
// from the other arguments. Errors: "unknown command: %s. Use
// --list-commands to list all commands", "command '%s' expects %d
// parameters but got %d", or the first parameter's conversion error.
util::errors::Result<std::unique_ptr<::protowire::OxapadMessage>> parseCommand(
    const std::vector<std::string>& commandAndParameters);

// Stores `text` converted to the parameter's type in its field of
// `request`; "-" leaves the field empty whatever its type. Texts: unchanged;
// bools as "1", "t", "T", "TRUE", "true", "True" or their false forms;
// integers and floats in decimal within their width; lists of texts split at
// every "," (the empty text is the empty list); messages as JSON. Errors:
// the parser's, naming the text; "Unsupported slice type '%s' for parameter
// '%s'"; "Unsupported type '%s' for parameter '%s'".
util::errors::Result<void> stringToValue(const parameterDescription& parameter,
                                         const std::string& text,
                                         google::protobuf::Message* request);

}  // namespace cmd::qelctl
