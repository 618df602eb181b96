// The operating system's error texts, in the one shape the whole program uses.
#pragma once

#include <string>
#include <string_view>

namespace zeva {

// "{strerror} (os error {n})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);
// "{call}: {strerror} (os error {n})", e.g. "open: No such file or directory (os error 2)".
std::string os_error_text(std::string_view call, int err);
// The same for the current errno.
std::string last_os_error();
std::string last_os_error(std::string_view call);

// Ends the process for a broken invariant (never for bad input): logs the text and aborts.
[[noreturn]] void invariant_failed(std::string_view what) noexcept;

}  // namespace zeva
