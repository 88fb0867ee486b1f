/*
 * Walks the value byte by byte and, before adding the next piece, checks that it still fits.
 */
#include "infrastructure/config/echo.h"

namespace infrastructure::config {

std::string echoValue(std::string_view value, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() < limit ? value.size() : limit);
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Unsigned, so bytes from 0x80 up cannot give kHex a negative index.
    const auto byte = static_cast<unsigned char>(value[i]);
    const bool printable = byte >= 0x20 && byte < 0x7f;
    const std::size_t width = printable ? 1 : 4;
    // The limit bounds only the echoed text; the suffix comes on top of it.
    if (out.size() + width > limit) {
      out += "... (" + std::to_string(value.size()) + " bytes)";
      return out;
    }
    if (printable) {
      out += static_cast<char>(byte);
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

}  // namespace infrastructure::config
