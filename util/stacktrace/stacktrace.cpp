#include "util/stacktrace/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

// libbacktrace, shipped with GCC as a static library without an installed
// header on the compiler-neutral include path. It reads the program's debug
// information, so frames show function, file and line, also for functions of
// internal linkage that the dynamic symbol table does not name. These are the
// declarations of its stable C interface that are used here.
extern "C" {
struct backtrace_state;
typedef void (*backtrace_error_callback)(void* data, const char* msg, int errnum);
typedef int (*backtrace_full_callback)(void* data, std::uintptr_t pc, const char* filename,
                                       int lineno, const char* function);
typedef void (*backtrace_syminfo_callback)(void* data, std::uintptr_t pc, const char* symname,
                                           std::uintptr_t symval, std::uintptr_t symsize);
backtrace_state* backtrace_create_state(const char* filename, int threaded,
                                        backtrace_error_callback error_callback, void* data);
int backtrace_pcinfo(backtrace_state* state, std::uintptr_t pc, backtrace_full_callback callback,
                     backtrace_error_callback error_callback, void* data);
int backtrace_syminfo(backtrace_state* state, std::uintptr_t addr,
                      backtrace_syminfo_callback callback, backtrace_error_callback error_callback,
                      void* data);
}

namespace util::stacktrace {
namespace {

constexpr int kMaxFrames = 64;

void ignoreError(void*, const char*, int) {}

backtrace_state* state() {
  // Made once and kept for the process: libbacktrace never frees its state.
  static backtrace_state* const s = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
  return s;
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// One address: the functions the debug information names for it, innermost
// first (several when calls were inlined), and the symbol table's name.
struct FrameText {
  struct call {
    std::string function;
    const char* file = nullptr;
    int line = 0;
  };
  std::vector<call> calls;
  std::string symbol;
};

int onPcInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  if (function == nullptr) return 0;
  static_cast<FrameText*>(data)->calls.push_back({demangle(function), file, line});
  return 0;
}

void onSymInfo(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol != nullptr) static_cast<FrameText*>(data)->symbol = demangle(symbol);
}

std::string frameText(FrameText& frame) {
  if (frame.calls.empty()) return frame.symbol.empty() ? "??" : frame.symbol;
  // Line tables alone name functions without their scope; the symbol table
  // names the outermost one, the function the address lies in, in full.
  if (!frame.symbol.empty()) frame.calls.back().function = frame.symbol;
  std::string out;
  for (const auto& c : frame.calls) {
    if (!out.empty()) out += " <- ";
    out += c.function;
    if (c.file != nullptr) out += fmt::format(" at {}:{}", c.file, c.line);
  }
  return out;
}

}  // namespace

[[gnu::noinline]] std::vector<void*> Capture(int skip) {
  std::vector<void*> frames(kMaxFrames);
  const int n = backtrace(frames.data(), kMaxFrames);
  frames.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  const auto drop = static_cast<std::size_t>(skip < 0 ? 1 : skip + 1);
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(
                                                    drop < frames.size() ? drop : frames.size()));
  return frames;
}

std::string Symbolize(const std::vector<void*>& frames) {
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // A return address points after its call; look up the call itself.
    const auto pc = reinterpret_cast<std::uintptr_t>(frames[i]) - 1;
    FrameText frame;
    if (backtrace_state* s = state()) {
      backtrace_pcinfo(s, pc, onPcInfo, ignoreError, &frame);
      backtrace_syminfo(s, pc, onSymInfo, ignoreError, &frame);
    }
    if (i > 0) out += '\n';
    out += fmt::format("#{} {} {}", i, frames[i], frameText(frame));
  }
  return out;
}

[[gnu::noinline]] std::string Current() { return Symbolize(Capture(1)); }

}  // namespace util::stacktrace
