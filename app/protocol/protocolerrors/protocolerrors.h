#pragma once

// The error that says a peer broke the protocol, and whether it deserves a
// ban or only a disconnect.
//
// A protocol error is an Error node carrying a ProtocolError detail. The node
// reads exactly as its cause and wraps it, so the text is the cause's text
// and Is/As searches continue into the cause: a router sentinel that is a
// protocol error is still found with Is after any wrapping, and the handler
// of a flow's error finds the ban decision with As<ProtocolError>().

#include <utility>

#include "util/errors/errors.h"

namespace app::protocol::protocolerrors {

class ProtocolError : public util::errors::ErrorDetail {
 public:
  ProtocolError(bool shouldBan, util::errors::Error cause)
      : ShouldBan(shouldBan), Cause(std::move(cause)) {}

  // The cause's text; a protocol error adds nothing to it.
  const std::string& Error() const { return Cause.Message(); }

  const bool ShouldBan;
  const util::errors::Error Cause;
};

// A format text together with the place its caller stands, so that the
// variadic constructors below record their caller's location.
struct Format {
  Format(const char* text,  // NOLINT: implicit, from a string literal
         util::errors::SourceLocation where = util::errors::SourceLocation::current())
      : Text(text), Where(where) {}
  const char* Text;
  util::errors::SourceLocation Where;
};

// A protocol error whose cause is a new error with `message` as its text.
util::errors::Error New(
    bool shouldBan, std::string message,
    util::errors::SourceLocation where = util::errors::SourceLocation::current());

// A protocol error whose cause is a new error with the printf-style text.
template <typename... Args>
util::errors::Error Errorf(bool shouldBan, Format format, const Args&... args) {
  return New(shouldBan, util::errors::Sprintf(format.Text, args...), format.Where);
}

// A protocol error whose cause is `err` wrapped with `message`
// ("message: <err text>").
util::errors::Error Wrap(
    bool shouldBan, const util::errors::Error& err, std::string message,
    util::errors::SourceLocation where = util::errors::SourceLocation::current());

template <typename... Args>
util::errors::Error Wrapf(bool shouldBan, const util::errors::Error& err, Format format,
                          const Args&... args) {
  return Wrap(shouldBan, err, util::errors::Sprintf(format.Text, args...), format.Where);
}

// The protocol error node that wraps an existing cause unchanged (its text
// is the cause's text). For sentinels that must be found by identity.
util::errors::Error FromCause(
    bool shouldBan, const util::errors::Error& cause,
    util::errors::SourceLocation where = util::errors::SourceLocation::current());

// When `err` or any error it wraps is a consensus rule error: a banning
// protocol error whose cause is `err` wrapped with the formatted text.
// Otherwise `err` itself, the very same error.
template <typename... Args>
util::errors::Error ConvertToBanningProtocolErrorIfRuleError(const util::errors::Error& err,
                                                             Format format, const Args&... args);

// As above on a result: success stays success.
template <typename... Args>
util::errors::Result<void> ConvertToBanningProtocolErrorIfRuleError(
    const util::errors::Result<void>& result, Format format, const Args&... args) {
  if (result.has_value()) return util::errors::Ok();
  return ConvertToBanningProtocolErrorIfRuleError(result.error(), format, args...);
}

// True when `err` or any error it wraps is a consensus rule error.
bool ContainsRuleError(const util::errors::Error& err);

template <typename... Args>
util::errors::Error ConvertToBanningProtocolErrorIfRuleError(const util::errors::Error& err,
                                                             Format format, const Args&... args) {
  if (!ContainsRuleError(err)) return err;
  return Wrapf(true, err, format, args...);
}

}  // namespace app::protocol::protocolerrors
