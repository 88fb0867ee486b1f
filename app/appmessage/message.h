#pragma once

// The message model: the interface every P2P and RPC application message
// implements, the command codes that tell them apart inside a process, the
// two error types of the model and the service flags of the version message.
//
// Messages are handled as std::shared_ptr<Message>. One message may be
// queued for many peers, so it never changes once enqueued; only the receive
// loop sets the number and time of a message it received, before routing it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/appmessage/commands.h"
#include "util/errors/errors.h"
#include "util/mstime/mstime.h"

namespace app::appmessage {

// A 32-bit command code: 0 to 42 are P2P commands, 43 to 130 RPC commands.
class MessageCommand {
 public:
  constexpr MessageCommand() = default;
  explicit constexpr MessageCommand(std::uint32_t code) : code_(code) {}

  constexpr std::uint32_t Value() const { return code_; }

  // "<stored name> [code <decimal code>]", the name taken from the P2P table,
  // then the RPC table, else "unknown command".
  std::string String() const;

  friend constexpr bool operator==(MessageCommand, MessageCommand) = default;
  friend constexpr auto operator<=>(MessageCommand, MessageCommand) = default;

 private:
  std::uint32_t code_ = 0;
};

#define QEL_DECLARE_COMMAND(code, constant, name, type) \
  inline constexpr MessageCommand constant{code};
#define QEL_DECLARE_UNTYPED_COMMAND(code, constant, name) \
  inline constexpr MessageCommand constant{code};
QEL_MESSAGE_COMMANDS(QEL_DECLARE_COMMAND, QEL_DECLARE_UNTYPED_COMMAND)
#undef QEL_DECLARE_COMMAND
#undef QEL_DECLARE_UNTYPED_COMMAND

// The stored names of the 43 P2P codes (0 to 42).
const std::map<MessageCommand, std::string>& ProtocolMessageCommandToString();
// The stored names of the 86 named RPC codes (43 to 87 and 90 to 130; the
// shut-down pair 88 and 89 has none).
const std::map<MessageCommand, std::string>& RPCMessageCommandToString();

class Message {
 public:
  virtual ~Message() = default;
  virtual MessageCommand Command() const = 0;
  virtual std::uint64_t MessageNumber() const = 0;
  virtual util::mstime::Time ReceivedAt() const = 0;
  virtual void SetMessageNumber(std::uint64_t messageNumber) = 0;
  virtual void SetReceivedAt(util::mstime::Time receivedAt) = 0;
};

using MessagePtr = std::shared_ptr<Message>;

// What every message type embeds: the number and time of receipt that the
// receive loop of a connection stamps; both zero in a message built for
// sending.
class baseMessage : public Message {
 public:
  std::uint64_t MessageNumber() const final { return messageNumber_; }
  util::mstime::Time ReceivedAt() const final { return receivedAt_; }
  void SetMessageNumber(std::uint64_t messageNumber) final { messageNumber_ = messageNumber; }
  void SetReceivedAt(util::mstime::Time receivedAt) final { receivedAt_ = receivedAt; }

 private:
  std::uint64_t messageNumber_ = 0;
  util::mstime::Time receivedAt_;
};

// Declares a message type's Command; the definitions come from the command
// table, so a type missing from it fails to link.
#define QEL_MESSAGE_COMMAND() MessageCommand Command() const override

// The detail of the errors of the message model's own checks.
class MessageError : public util::errors::ErrorDetail {
 public:
  MessageError(std::string func, std::string description)
      : Func(std::move(func)), Description(std::move(description)) {}

  // "<Func>: <Description>", or the description alone when Func is empty.
  std::string Error() const;

  const std::string Func;
  const std::string Description;
};

// An Error whose text is that of a MessageError of the two texts.
util::errors::Error messageError(
    std::string func, std::string description,
    util::errors::SourceLocation where = util::errors::SourceLocation::current());

// The error carried inside RPC responses.
struct RPCError {
  std::string Message;

  const std::string& Error() const { return Message; }
  friend bool operator==(const RPCError&, const RPCError&) = default;
};

// An RPCError whose message is the printf-style text.
template <typename... Args>
RPCError RPCErrorf(const char* format, const Args&... args) {
  return RPCError{util::errors::Sprintf(format, args...)};
}

// The services a node offers, announced in the version message. The bit
// values are on the wire.
class ServiceFlag {
 public:
  constexpr ServiceFlag() = default;
  explicit constexpr ServiceFlag(std::uint64_t bits) : bits_(bits) {}

  constexpr std::uint64_t Value() const { return bits_; }

  // The names of the set flags joined by "|", lowest bit first, then "0x"
  // and the hexadecimal of any unknown bits; "0x0" for the empty set.
  std::string String() const;

  constexpr ServiceFlag operator|(ServiceFlag o) const { return ServiceFlag(bits_ | o.bits_); }
  friend constexpr bool operator==(ServiceFlag, ServiceFlag) = default;

 private:
  std::uint64_t bits_ = 0;
};

inline constexpr ServiceFlag SFNodeNetwork{1};
inline constexpr ServiceFlag SFNodeGetUTXO{2};
inline constexpr ServiceFlag SFNodeBloom{4};
inline constexpr ServiceFlag SFNodeXthin{8};
inline constexpr ServiceFlag SFNodeBit5{16};
inline constexpr ServiceFlag SFNodeCF{32};

// What the handshake of the peer network announces: 37.
inline constexpr ServiceFlag DefaultServices = SFNodeNetwork | SFNodeBloom | SFNodeCF;

// "/veltad:<version>/", the start of every version message's user agent.
const std::string& DefaultUserAgent();

}  // namespace app::appmessage

template <>
struct std::hash<app::appmessage::MessageCommand> {
  size_t operator()(app::appmessage::MessageCommand c) const noexcept { return c.Value(); }
};
