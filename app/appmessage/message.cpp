/*
 * Gives commands, service flags and errors of the message model their text, and builds the default
 * user agent. The shared command list expands into an array of rows, from which two maps, one for
 * P2P and one for RPC, are filled on first use and kept from then on. Looking up a command's text
 * searches both maps.
 */
#include "app/appmessage/message.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "version/version.h"

namespace app::appmessage {

namespace {

struct commandRow {
  MessageCommand command;
  const char* name;  // nullptr: no stored name
};

#define QEL_COMMAND_ROW(code, constant, name, type) commandRow{constant, name},
#define QEL_UNTYPED_COMMAND_ROW(code, constant, name) commandRow{constant, name},
constexpr commandRow kCommandRows[] = {
    QEL_MESSAGE_COMMANDS(QEL_COMMAND_ROW, QEL_UNTYPED_COMMAND_ROW)};
#undef QEL_COMMAND_ROW
#undef QEL_UNTYPED_COMMAND_ROW

// The highest P2P code; it alone decides which table a name goes to, so 42 lands in the P2P table
// and 43 in the RPC table.
constexpr std::uint32_t kLastP2PCommand = 42;

std::map<MessageCommand, std::string> nameTable(bool p2p) {
  std::map<MessageCommand, std::string> table;
  for (const auto& row : kCommandRows) {
    // Commands without a stored name stay out of both tables and so print as unknown.
    if (row.name == nullptr) continue;
    if ((row.command.Value() <= kLastP2PCommand) == p2p) table.emplace(row.command, row.name);
  }
  return table;
}

// In the order String walks them: by bit value.
constexpr std::array<std::pair<ServiceFlag, const char*>, 6> orderedSFStrings{{
    {SFNodeNetwork, "SFNodeNetwork"},
    {SFNodeGetUTXO, "SFNodeGetUTXO"},
    {SFNodeBloom, "SFNodeBloom"},
    {SFNodeXthin, "SFNodeXthin"},
    {SFNodeBit5, "SFNodeBit5"},
    {SFNodeCF, "SFNodeCF"},
}};

}  // namespace

const std::map<MessageCommand, std::string>& ProtocolMessageCommandToString() {
  static const std::map<MessageCommand, std::string> table = nameTable(true);
  return table;
}

const std::map<MessageCommand, std::string>& RPCMessageCommandToString() {
  static const std::map<MessageCommand, std::string> table = nameTable(false);
  return table;
}

std::string MessageCommand::String() const {
  // The pointer may refer into the map strings because both maps are static and never change.
  const char* name = "unknown command";
  const auto& p2p = ProtocolMessageCommandToString();
  const auto& rpc = RPCMessageCommandToString();
  if (auto it = p2p.find(*this); it != p2p.end()) {
    name = it->second.c_str();
  } else if (auto jt = rpc.find(*this); jt != rpc.end()) {
    name = jt->second.c_str();
  }
  return fmt::format("{} [code {}]", name, code_);
}

std::string MessageError::Error() const {
  if (Func.empty()) return Description;
  return fmt::format("{}: {}", Func, Description);
}

util::errors::Error messageError(std::string func, std::string description,
                                 util::errors::SourceLocation where) {
  auto detail = std::make_shared<const MessageError>(std::move(func), std::move(description));
  // The text is taken before the detail is moved away in the next statement.
  std::string text = detail->Error();
  return util::errors::Error::WithDetail(std::move(text), std::move(detail), nullptr, where);
}

std::string ServiceFlag::String() const {
  if (bits_ == 0) return "0x0";
  std::uint64_t remaining = bits_;
  std::string out;
  for (const auto& [flag, name] : orderedSFStrings) {
    if ((remaining & flag.Value()) != 0) {
      out += name;
      out += '|';
      // What is left after the loop are the unknown bits: 0x41 matches SFNodeNetwork and leaves
      // 0x40.
      remaining &= ~flag.Value();
    }
  }
  while (!out.empty() && out.back() == '|') out.pop_back();
  if (remaining != 0) out += fmt::format("|0x{:x}", remaining);
  // With unknown bits alone, the text is "|0x40" at this point and loses its leading bar here.
  size_t start = out.find_first_not_of('|');
  return out.substr(start == std::string::npos ? out.size() : start);
}

const std::string& DefaultUserAgent() {
  static const std::string userAgent = fmt::format("/veltad:{}/", version::Version());
  return userAgent;
}

}  // namespace app::appmessage
