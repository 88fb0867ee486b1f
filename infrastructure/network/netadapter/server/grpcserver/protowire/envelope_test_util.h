#pragma once

// Test support for the envelope conversion tests: what an envelope carries,
// read through protobuf reflection so that a field a converter forgets shows
// without a list of fields to keep up to date.

#include <set>
#include <string>
#include <vector>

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

// One list of text met inside a message: the full name of its field and
// its strings.
struct TextList {
  std::string field;
  std::vector<std::string> texts;
};

// Every list of text inside `m`, in the order met, recursing into every
// present message and list element.
inline void collectTextLists(const google::protobuf::Message& m, std::vector<TextList>* out) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    const bool isMessage = f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE;
    if (f->is_repeated() && f->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
      TextList list{std::string(f->full_name()), {}};
      for (int j = 0; j < r->FieldSize(m, f); ++j) {
        list.texts.push_back(r->GetRepeatedString(m, f, j));
      }
      out->push_back(std::move(list));
    } else if (f->is_repeated() && isMessage) {
      for (int j = 0; j < r->FieldSize(m, f); ++j) {
        collectTextLists(r->GetRepeatedMessage(m, f, j), out);
      }
    } else if (isMessage && r->HasField(m, f)) {
      collectTextLists(r->GetMessage(m, f), out);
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
