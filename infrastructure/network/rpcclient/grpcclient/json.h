#pragma once
// The protocol buffers JSON form of messages as the RPC clients read and
// write it. Writing gives every field: primitives and lists at their default
// values too, and an unset singular message field as null (an unset member
// of a one-of is left out), in the fields' declared order; 64-bit integers
// are quoted decimals. Reading is the standard mapping, which takes those
// nulls back as unset fields.

#include <string>

#include "util/errors/errors.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace infrastructure::network::rpcclient::grpcclient {

// `indent` 0 writes one line; otherwise each level is indented by `indent`
// blanks. Fails with the serialiser's error text.
util::errors::Result<std::string> MessageToJSON(const google::protobuf::Message& message,
                                                int indent);

// Parses `text` into `message` (cleared first). A field the schema lacks is
// an error; fails with the parser's error text.
util::errors::Result<void> JSONToMessage(const std::string& text,
                                         google::protobuf::Message* message);

}  // namespace infrastructure::network::rpcclient::grpcclient
