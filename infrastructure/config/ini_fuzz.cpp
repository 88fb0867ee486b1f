// Reads an untrusted configuration file. Whatever parses must read back the
// same after being written out again, and feeding it to the option table
// must end in a value or an error, never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "infrastructure/config/config.h"
#include "infrastructure/config/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace infrastructure::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto items = parseINI(text);
  if (!items) return 0;
  auto again = parseINI(formatINI(*items));
  if (!again || again->size() != items->size()) std::abort();
  for (size_t i = 0; i < items->size(); ++i) {
    const auto& a = (*items)[i];
    const auto& b = (*again)[i];
    if (a.section != b.section || a.name != b.name || a.value != b.value) std::abort();
  }
  Flags flags = defaultFlags("/nonexistent/.qel");
  (void)parseConfigFile(text, flags, "veltad");
  return 0;
}
