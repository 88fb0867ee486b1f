// Parses untrusted text as a JSON request envelope, as --json and PostJSON
// do. Whatever parses must be written, the written form must parse again,
// and writing that gives the same text: what the clients print always reads
// back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "infrastructure/network/rpcclient/grpcclient/json.h"
#include "messages.pb.h"

namespace grpcclient = infrastructure::network::rpcclient::grpcclient;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ::protowire::OxapadMessage envelope;
  if (!grpcclient::JSONToMessage(text, &envelope)) return 0;
  for (int indent : {0, 4}) {
    auto written = grpcclient::MessageToJSON(envelope, indent);
    if (!written) std::abort();
    ::protowire::OxapadMessage back;
    if (!grpcclient::JSONToMessage(*written, &back)) std::abort();
    auto again = grpcclient::MessageToJSON(back, indent);
    if (!again || *again != *written) std::abort();
  }
  return 0;
}
