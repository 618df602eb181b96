// Url::parse must answer a value or an error for any input, and what it serializes must parse back
// to the same text (the serialized form is a fixed point).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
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
  auto joined = zeva::net::Url::parse(in, &base);
  check(joined);
  // A reference of the base's scheme with one slash after the colon ("https:/x", "https:\\x") is a
  // path on the base's host: only two slashes may name another host.
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (joined && in.size() > 7 && zeva::ascii_iequals(in.substr(0, 6), "https:") && slash(in[6]) && !slash(in[7]) &&
      static_cast<unsigned char>(in[7]) > 0x20 && in.find_first_of("\t\n\r") == std::string_view::npos &&
      joined->host() != base.host())
    std::abort();
  // The host parsers alone.
  (void)zeva::net::parse_ipv4(in);
  (void)zeva::net::parse_ipv6(in);
  return 0;
}
