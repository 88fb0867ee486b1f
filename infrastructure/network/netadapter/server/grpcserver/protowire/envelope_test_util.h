#pragma once

// Test support for the envelope conversion tests: what an envelope carries,
// read through protobuf reflection so that a field a converter forgets shows
// without a list of fields to keep up to date.

#include <set>
#include <string>

#include "messages.pb.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire::testfixture {

// Paths of the fields that `m` leaves unset or empty, recursing into every
// present message and list element.
inline void collectUnset(const google::protobuf::Message& m, const std::string& prefix,
                         std::set<std::string>* out) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->containing_oneof() != nullptr && !r->HasField(m, f)) continue;
    const std::string path = prefix.empty() ? f->name() : prefix + "." + f->name();
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      if (n == 0) out->insert(path);
      if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
        for (int j = 0; j < n; ++j) collectUnset(r->GetRepeatedMessage(m, f, j), path, out);
      }
    } else if (!r->HasField(m, f)) {
      out->insert(path);
    } else if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      collectUnset(r->GetMessage(m, f), path, out);
    }
  }
}

// The name of the envelope's payload member, "" when none is set.
inline std::string memberName(const ::protowire::OxapadMessage& e) {
  const auto* oneof = e.GetDescriptor()->FindOneofByName("payload");
  const auto* f = e.GetReflection()->GetOneofFieldDescriptor(e, oneof);
  return f == nullptr ? "" : f->name();
}

// Whether the payload member's message type declares no fields.
inline bool memberIsFieldless(const ::protowire::OxapadMessage& e) {
  const auto* f = e.GetDescriptor()->FindFieldByName(memberName(e));
  return f != nullptr && f->message_type()->field_count() == 0;
}

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire::testfixture
