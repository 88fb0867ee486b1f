/*
 * Builds the immutable nodes behind Error, walks their cause chains, and raises FatalError with a
 * captured stack. Copies of an Error share one node, so a wrapped copy of a sentinel keeps the
 * identity that Is compares.
 */
#include "util/errors/errors.h"

#include <execinfo.h>

namespace util::errors {

Error Error::New(std::string message, SourceLocation where) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr, where}));
}

Error Error::WithCause(std::string message, Error cause, SourceLocation where) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), nullptr, std::make_shared<const Error>(std::move(cause)), where}));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                        const Error* cause, SourceLocation where) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::move(detail),
           cause ? std::make_shared<const Error>(*cause) : nullptr, where}));
}

// The new node carries no detail of its own; As still reaches the wrapped one through the cause.
Error Error::Wrap(std::string context, SourceLocation where) const {
  std::string text = std::move(context);
  text += ": ";
  text += node_->text;
  return Error(std::make_shared<const Node>(
      Node{std::move(text), nullptr, std::make_shared<const Error>(*this), where}));
}

// Compares node pointers, so two errors made separately with equal text do not match.
bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

// Prints only the outermost text, then one place per node, outermost first.
std::string Error::Verbose() const {
  std::string out = node_->text;
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    out += fmt::format("\n    at {}:{} ({})", e->Where().file_name(), e->Where().line(),
                       e->Where().function_name());
  }
  return out;
}

FatalError::FatalError(std::string message, SourceLocation where)
    : message_(std::move(message)), where_(where) {
  constexpr int kMaxFrames = 64;
  stack_.resize(kMaxFrames);
  int n = backtrace(stack_.data(), kMaxFrames);
  // Trims the vector to the frames captured; stacks deeper than 64 are cut off.
  stack_.resize(static_cast<size_t>(n < 0 ? 0 : n));
}

void Fatal(std::string message, SourceLocation where) {
  throw FatalError(std::move(message), where);
}

}  // namespace util::errors
