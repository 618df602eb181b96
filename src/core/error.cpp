/*
 * Formats errno values as text and ends the process when an invariant breaks. The overloads build
 * on os_error_text(int), so the number in brackets has one source.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/result.hpp"

namespace zeva {

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the text it chose, which may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

std::string os_error_text(std::string_view call, int err) { return fmt::format("{}: {}", call, os_error_text(err)); }

// errno is read as the argument, before the formatting can change it.
std::string last_os_error() { return os_error_text(errno); }
std::string last_os_error(std::string_view call) { return os_error_text(call, errno); }

void invariant_failed(std::string_view what) noexcept {
  // The precision bounds the print because a string_view need not end in a null byte.
  std::fprintf(stderr, "broken invariant: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void result_access_abort(const char* what) noexcept { invariant_failed(what); }

}  // namespace zeva
