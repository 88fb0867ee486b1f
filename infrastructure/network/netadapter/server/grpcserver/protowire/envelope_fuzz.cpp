// Checks untrusted bytes as the receive path does before parsing them (any
// bytes, any answer, no crash), then parses them as an envelope and
// converts it. Whatever converts
// must convert back, and the round trip must give the same application
// message again (compared through its deterministic wire bytes).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "messages.pb.h"

namespace pw = infrastructure::network::netadapter::server::grpcserver::protowire;

namespace {

std::string deterministicBytes(const ::protowire::OxapadMessage& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  if (!m.SerializeToCodedStream(&coded)) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pw::CheckEnvelopeBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  ::protowire::OxapadMessage envelope;
  if (!envelope.ParseFromArray(data, static_cast<int>(size))) return 0;
  auto first = pw::ToAppMessage(&envelope);
  if (!first) return 0;
  // A received message always fits the limits that sending checks.
  auto sent = pw::FromAppMessage(**first);
  if (!sent) std::abort();
  // Taken before the conversion back, which consumes the envelope.
  const std::string sentBytes = deterministicBytes(**sent);
  auto second = pw::ToAppMessage(sent->get());
  if (!second) std::abort();
  if ((*second)->Command() != (*first)->Command()) std::abort();
  auto again = pw::FromAppMessage(**second);
  if (!again) std::abort();
  if (deterministicBytes(**again) != sentBytes) std::abort();
  return 0;
}
