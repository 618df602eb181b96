// Url::parse must answer a value or an error for any input, and what it serializes must parse back
// to the same text (the serialized form is a fixed point).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto check = [](const zeva::Result<zeva::net::Url>& u) {
    if (!u) return;
    auto again = zeva::net::Url::parse(u->href());
    if (!again || again->href() != u->href()) std::abort();
  };
  check(zeva::net::Url::parse(in));
  static const auto base = *zeva::net::Url::parse("https://user@example.com:8080/a/b/c?q#f");
  check(zeva::net::Url::parse(in, &base));
  // The host parsers alone.
  (void)zeva::net::parse_ipv4(in);
  (void)zeva::net::parse_ipv6(in);
  return 0;
}
