// The mass bounds of received transactions and blocks, checked on an
// envelope's wire bytes before the protobuf parse: parsing a message of many
// small inputs builds objects several times its size, so one past the block
// mass is refused before that cost.
//
// Field numbers are those of the schemas (p2p.proto, rpc.proto,
// messages.proto), which the descriptor test holds fixed.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdint>
#include <string_view>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/converters.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire {

namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

constexpr std::uint32_t kLengthDelimited = 2;

// Calls onField(number, stream, length) for every length-delimited field of
// the message that `in` holds up to its limit, with the stream limited to
// the field; what the call leaves unread is skipped. False on bytes that are
// not a message (the parser then refuses them) or when onField is.
template <typename F>
bool eachDelimited(CodedInputStream& in, F&& onField) {
  while (true) {
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) return true;
    if ((tag & 7) != kLengthDelimited) {
      if (!WireFormatLite::SkipField(&in, tag)) return false;
      continue;
    }
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length)) return false;
    const auto limit = in.PushLimit(static_cast<int>(length));
    const bool ok = onField(tag >> 3, in, length);
    if (!in.Skip(in.BytesUntilLimit())) return false;
    in.PopLimit(limit);
    if (!ok) return false;
  }
}

struct txSizes {
  std::uint64_t inputs = 0;
  std::uint64_t signatureScriptBytes = 0;
  std::uint64_t outputs = 0;
  std::uint64_t scriptBytes = 0;
  std::uint64_t payloadBytes = 0;

  std::uint64_t Mass(const MassLimits& limits, bool sizeOnly) const {
    return transactionMassLowerBound(limits, inputs, signatureScriptBytes, outputs, scriptBytes,
                                     payloadBytes, sizeOnly);
  }
};

// A TransactionMessage (bytes in bytes) or an RpcTransaction (bytes in
// hexadecimal text, two digits a byte); the fields have the same numbers:
// inputs 2 with their signature script 2, outputs 3 with their script public
// key 2 and its script (1 on P2P, 2 on RPC), payload 8.
bool scanTransaction(CodedInputStream& in, bool hex, txSizes& t) {
  const std::uint32_t scriptField = hex ? 2 : 1;
  const std::uint32_t perByte = hex ? 2 : 1;
  return eachDelimited(in, [&](std::uint32_t field, CodedInputStream& sub, std::uint32_t length) {
    switch (field) {
      case 2:
        t.inputs++;
        return eachDelimited(sub, [&](std::uint32_t f, CodedInputStream&, std::uint32_t l) {
          if (f == 2) t.signatureScriptBytes += l / perByte;
          return true;
        });
      case 3:
        t.outputs++;
        return eachDelimited(sub, [&](std::uint32_t f, CodedInputStream& spk, std::uint32_t) {
          if (f != 2) return true;
          return eachDelimited(spk, [&](std::uint32_t f2, CodedInputStream&, std::uint32_t l) {
            if (f2 == scriptField) t.scriptBytes += l / perByte;
            return true;
          });
        });
      case 8:
        t.payloadBytes += length / perByte;
        return true;
      default:
        return true;
    }
  });
}

// A BlockMessage or an RpcBlock: its transactions are field 2. Fails with
// the check's error.
Result<void> scanBlock(CodedInputStream& in, bool hex, const MassLimits& limits) {
  std::uint64_t mass = 0;
  bool first = true;
  Result<void> result = util::errors::Ok();
  (void)eachDelimited(in, [&](std::uint32_t field, CodedInputStream& sub, std::uint32_t) {
    if (field != 2) return true;
    txSizes t;
    if (!scanTransaction(sub, hex, t)) return false;
    if (first) {
      // The coinbase: its outputs are bounded by rules of their own.
      result = checkTransactionMass(t.Mass(limits, true), limits);
      first = false;
    } else {
      mass += t.Mass(limits, false);
    }
    return result.has_value();
  });
  QEL_RETURN_IF_ERROR(result);
  return checkBlockMass(mass, limits);
}

Result<void> scanTransactionOnly(CodedInputStream& in, bool hex, const MassLimits& limits) {
  txSizes t;
  if (!scanTransaction(in, hex, t)) return util::errors::Ok();
  return checkTransactionMass(t.Mass(limits, false), limits);
}

}  // namespace

namespace {

Result<void> checkEnvelope(CodedInputStream& in) {
  const MassLimits limits = CurrentMassLimits();
  Result<void> result = util::errors::Ok();
  auto keep = [&result](Result<void> r) {
    result = std::move(r);
    return result.has_value();
  };
  (void)eachDelimited(in, [&](std::uint32_t member, CodedInputStream& sub, std::uint32_t) {
    switch (member) {
      case 2:   // block
      case 13:  // ibdBlock
        return keep(scanBlock(sub, false, limits));
      case 3:  // transaction
        return keep(scanTransactionOnly(sub, false, limits));
      case 36:  // blockWithTrustedData: block 1, daaWindow 3 with its block 3
        return eachDelimited(sub, [&](std::uint32_t f, CodedInputStream& s, std::uint32_t) {
          if (f == 1) return keep(scanBlock(s, false, limits));
          if (f != 3) return true;
          return eachDelimited(s, [&](std::uint32_t f2, CodedInputStream& b, std::uint32_t) {
            return f2 != 3 || keep(scanBlock(b, false, limits));
          });
        });
      case 51:  // blockWithTrustedDataV4: block 1
        return eachDelimited(sub, [&](std::uint32_t f, CodedInputStream& s, std::uint32_t) {
          return f != 1 || keep(scanBlock(s, false, limits));
        });
      case 1003:  // submitBlockRequest: block 2
        return eachDelimited(sub, [&](std::uint32_t f, CodedInputStream& s, std::uint32_t) {
          return f != 2 || keep(scanBlock(s, true, limits));
        });
      case 1020:  // submitTransactionRequest: transaction 1
        return eachDelimited(sub, [&](std::uint32_t f, CodedInputStream& s, std::uint32_t) {
          return f != 1 || keep(scanTransactionOnly(s, true, limits));
        });
      default:
        return true;
    }
  });
  return result;
}

}  // namespace

Result<void> CheckEnvelopeBytes(std::string_view bytes) {
  CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  return checkEnvelope(in);
}

Result<void> CheckEnvelopeBytes(google::protobuf::io::ZeroCopyInputStream* stream) {
  CodedInputStream in(stream);
  return checkEnvelope(in);
}

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
