#include "shell/crash_log.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "framework/paths.hpp"
#include "util/file_io.hpp"

namespace quillmere::shell::crash_log {

namespace fs = std::filesystem;

namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    char32_t code;
    if ((byte & 0xE0) == 0xC0) {
      length = 2;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      code = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string location_text(const std::source_location& location) {
  return fmt::format("{}:{}:{}", location.file_name(), location.line(), location.column());
}

std::string current_thread_name() {
  if (auto name = framework::thread_name()) return *name;
  return framework::is_process_main_thread() ? "main" : "<unnamed>";
}

bool backtrace_enabled() {
  const char* value = std::getenv(kBacktraceVariable);
  return value != nullptr && std::strcmp(value, "0") != 0;
}

// One frame a line: index, then the demangled function where the symbol table names one.
std::optional<std::string> capture_backtrace() {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  if (count <= 0) return std::nullopt;
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  std::string trace;
  for (int i = 0; i < count; ++i) {
    std::string line = symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
    // "binary(mangled+0x1f) [0xaddr]"
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> demangled(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && demangled) line = line.substr(0, open + 1) + demangled.get() + line.substr(plus);
    }
    if (i > 0) trace += '\n';
    trace += fmt::format("  {:>4}: {}", i, line);
  }
  return trace;
}

}  // namespace

Result<fs::path> directory(bool e2e_switch) {
  const char* identifier = e2e_switch ? kE2eIdentifier : kAppIdentifier;
  if (auto base = unicode_env("LOCALAPPDATA")) return fs::path(*base) / identifier / "logs";
  if (auto base = unicode_env("APPDATA")) return fs::path(*base) / identifier / "logs";
  auto exe_dir = framework::executable_dir();
  if (!exe_dir) return fail(exe_dir.error());
  return *exe_dir / "logs";
}

void write_entry(const framework::PanicInfo& info, bool e2e_switch) {
  std::string location = location_text(info.location);
  std::string header = fmt::format("[{}] 应用发生 panic（线程 {}）: panicked at {}", local_time_text(),
                                   current_thread_name(), location);
  if (info.message) {
    header += ":\n";
    header += *info.message;
  }
  header += '\n';
  std::optional<std::string> trace;
  if (backtrace_enabled()) trace = capture_backtrace();

  auto dir = directory(e2e_switch);
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return;
  util::UniqueFd fd(::open((*dir / kFileName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return;
  if (util::write_all(fd.get(), header) != 0) return;
  if (util::write_all(fd.get(), fmt::format("  位置: {}\n", location)) == 0 && trace)
    (void)util::write_all(fd.get(), fmt::format("  backtrace:\n{}\n", *trace));
}

void install(bool e2e_switch) {
  framework::set_panic_handler([e2e_switch](const framework::PanicInfo& info) { write_entry(info, e2e_switch); });
}

}  // namespace quillmere::shell::crash_log
