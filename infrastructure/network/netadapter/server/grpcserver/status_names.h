#pragma once

// The names gRPC status codes go by in the errors our clients print
// ("rpc error: code = DeadlineExceeded desc = ..."). The numbers are gRPC's
// own, fixed on the wire.

namespace infrastructure::network::netadapter::server::grpcserver {

// "Unknown" for a number gRPC does not define.
inline const char* StatusCodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code < 0 || code >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return "Unknown";
  return kNames[code];
}

}  // namespace infrastructure::network::netadapter::server::grpcserver
