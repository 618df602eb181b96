// The URL parser against the forms browsers accept. Expected values are what a WHATWG-conformant
// browser serializes for the same input.
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace zeva::net {
namespace {

struct Case {
  const char* input;
  const char* base;      // nullptr: absolute
  const char* expected;  // serialized form, or the error text when `ok` is false
  bool ok = true;
};

const Case kCases[] = {
    // Special schemes: case, default ports, dot segments, backslashes.
    {"http://example.com", nullptr, "http://example.com/"},
    {"HTTP://EXAMPLE.COM:80/a/../b/./c?x=1#f", nullptr, "http://example.com/b/c?x=1#f"},
    {"https://example.com:443/", nullptr, "https://example.com/"},
    {"https://example.com:8443", nullptr, "https://example.com:8443/"},
    {"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b"},
    {"  http://example.com/  ", nullptr, "http://example.com/"},
    {"http://ex\tam\nple.com/", nullptr, "http://example.com/"},
    {"ws://h:80/", nullptr, "ws://h/"},
    {"ftp://f.example:21/x", nullptr, "ftp://f.example/x"},
    {"http://user:pa ss@host/p a t h?q u\"ery#fr ag", nullptr,
     "http://user:pa%20ss@host/p%20a%20t%20h?q%20u%22ery#fr%20ag"},
    {"http://example.com./", nullptr, "http://example.com./"},
    {"http://exa%41mple.com/", nullptr, "http://exaample.com/"},
    // IPv4 in every numeric form.
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://2130706433/", nullptr, "http://127.0.0.1/"},
    {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
    {"http://127.1/", nullptr, "http://127.0.0.1/"},
    {"http://%30x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://4294967295/", nullptr, "http://255.255.255.255/"},
    {"http://192.168.0.1.", nullptr, "http://192.168.0.1/"},
    // IPv6, compressed and lower-case.
    {"http://[::1]/", nullptr, "http://[::1]/"},
    {"http://[::ffff:127.0.0.1]:8080/x", nullptr, "http://[::ffff:7f00:1]:8080/x"},
    {"http://[FE80::1]/", nullptr, "http://[fe80::1]/"},
    {"http://[2001:db8:0:0:1:0:0:1]/", nullptr, "http://[2001:db8::1:0:0:1]/"},
    {"http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/"},
    // International names to punycode.
    {"http://münchen.de/straße", nullptr, "http://xn--mnchen-3ya.de/stra%C3%9Fe"},
    {"http://xn--mnchen-3ya.de/", nullptr, "http://xn--mnchen-3ya.de/"},
    {"http://LocalHost./", nullptr, "http://localhost./"},
    {"http://XN--MNCHEN-3YA.DE/", nullptr, "http://xn--mnchen-3ya.de/"},
    {"http://ＥＸＡＭＰＬＥ。com/", nullptr, "http://example.com/"},
    // Non-special and opaque addresses.
    {"about:blank", nullptr, "about:blank"},
    {"mailto:someone@example.com", nullptr, "mailto:someone@example.com"},
    {"javascript:alert(1)", nullptr, "javascript:alert(1)"},
    {"foo://bar/baz", nullptr, "foo://bar/baz"},
    {"foo:/a/b/../c", nullptr, "foo:/a/c"},
    {"file:///etc/passwd", nullptr, "file:///etc/passwd"},
    {"file://localhost/etc/x", nullptr, "file:///etc/x"},
    {"file:/tmp/a", nullptr, "file:///tmp/a"},
    {"file:x/y", nullptr, "file:///x/y"},
    {"file:#x", nullptr, "file:///#x"},  // found by the fuzz target: must parse back to itself
    {"file:?q", nullptr, "file:///?q"},
    // Relative references, as Location headers carry them.
    {"g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"./g/", "http://a/b/c/d;p?q", "http://a/b/c/g/"},
    {"/g", "http://a/b/c/d;p?q", "http://a/g"},
    {"//g", "http://a/b/c/d;p?q", "http://g/"},
    {"?y", "http://a/b/c/d;p?q", "http://a/b/c/d;p?y"},
    {"#s", "http://a/b/c/d;p?q", "http://a/b/c/d;p?q#s"},
    {"", "http://a/b/c/d;p?q", "http://a/b/c/d;p?q"},
    {"..", "http://a/b/c/d;p?q", "http://a/b/"},
    {"../../../g", "http://a/b/c/d;p?q", "http://a/g"},
    {"%2e%2E/x", "http://a/b/c/d;p?q", "http://a/b/x"},
    {"http:g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"https:g", "http://a/b/c/d;p?q", "https://g/"},
    {"\\\\other\\x", "http://a/b/c/d;p?q", "http://other/x"},
    {"///triple", "http://a/b/c/d;p?q", "http://triple/"},
    {"http://other/", "https://h/", "http://other/"},
    {"#frag", "about:blank", "about:blank#frag"},
    {"c", "foo://h/a/b", "foo://h/a/c"},
    // A reference of the base's own special scheme: only two slashes (either kind) start an
    // authority; one slash is a path on the base's host.
    {"http:/evil.example/x", "http://good.example/d/p", "http://good.example/evil.example/x"},
    {"http:\\evil.example/x", "http://good.example/d/p", "http://good.example/evil.example/x"},
    {"HTTP:/evil.example/x", "http://good.example/d/p", "http://good.example/evil.example/x"},
    {"ws:/x", "ws://good.example/d/p", "ws://good.example/x"},
    {"http:/..//evil.example/", "http://good.example/d/p", "http://good.example//evil.example/"},
    {"http:/?q", "http://good.example/d/p?z", "http://good.example/?q"},
    {"http:", "http://good.example/d/p?z#f", "http://good.example/d/p?z"},
    {"http:?q", "http://good.example/d/p?z#f", "http://good.example/d/p?q"},
    {"http:#f", "http://good.example/d/p?z", "http://good.example/d/p?z#f"},
    {"http:evil.example/x", "http://good.example/d/p", "http://good.example/d/evil.example/x"},
    {"http:\\\\evil.example/x", "http://good.example/d/p", "http://evil.example/x"},
    {"http:/\\evil.example/x", "http://good.example/d/p", "http://evil.example/x"},
    {"http:\\/evil.example/x", "http://good.example/d/p", "http://evil.example/x"},
    {"http://evil.example/x", "http://good.example/d/p", "http://evil.example/x"},
    {"https:/evil.example/x", "http://good.example/d/p", "https://evil.example/x"},
    {"http:/evil.example/x", nullptr, "http://evil.example/x"},
    // Failures, with the parser's texts.
    {"/relative", nullptr, "relative URL without a base", false},
    {"x", "about:blank", "relative URL with a cannot-be-a-base base", false},
    {"http://exa mple.com/", nullptr, "invalid domain character", false},
    {"http://ex%00ample.com/", nullptr, "invalid domain character", false},
    // A NUL beside a name that goes through IDNA is refused, never a cut in the host.
    {"http://good.example%00.Ã©vil.example/", nullptr, "invalid domain character", false},
    {"http://Ã©vil.example%00/", nullptr, "invalid domain character", false},
    {"http://good.example%00.xn--mnchen-3ya.de/", nullptr, "invalid domain character", false},
    {"http://xn--mnchen-3ya.de%00x/", nullptr, "invalid domain character", false},
    {"http://good.example%00.evil.example/", nullptr, "invalid domain character", false},
    {"http://999.0.0.1/", nullptr, "invalid IPv4 address", false},
    {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address", false},
    {"http://1.2.3.256/", nullptr, "invalid IPv4 address", false},
    {"http://0x100000000/", nullptr, "invalid IPv4 address", false},
    {"http://a.b.c.09/", nullptr, "invalid IPv4 address", false},
    {"http://xn--/", nullptr, "invalid international domain name", false},
    {"http://xn--abc.de/", nullptr, "invalid international domain name", false},
    {"http://%ff.com/", nullptr, "invalid international domain name", false},
    {"http://example.com:65536/", nullptr, "invalid port number", false},
    {"http://example.com:8a/", nullptr, "invalid port number", false},
    {"http://[::1/", nullptr, "invalid IPv6 address", false},
    {"http://[1::2::3]/", nullptr, "invalid IPv6 address", false},
    {"http:", nullptr, "empty host", false},
    {"http://", nullptr, "empty host", false},
    {"http://user@:80/", nullptr, "empty host", false},
};

TEST(Url, ParsesAndSerializesLikeABrowser) {
  for (const auto& c : kCases) {
    std::optional<Url> base;
    if (c.base) base = *Url::parse(c.base);
    auto r = Url::parse(c.input, base ? &*base : nullptr);
    if (c.ok) {
      ASSERT_TRUE(r) << c.input << " -> " << r.error();
      EXPECT_EQ(r->href(), c.expected) << c.input;
      // A serialized address parses back to itself.
      auto again = Url::parse(r->href());
      ASSERT_TRUE(again) << r->href();
      EXPECT_EQ(again->href(), r->href());
    } else {
      ASSERT_FALSE(r) << c.input << " parsed as " << r->href();
      EXPECT_EQ(r.error(), c.expected) << c.input;
    }
  }
}

TEST(Url, ANulInsideAHostIsRefusedWholeNeverCut) {
  using namespace std::string_view_literals;
  EXPECT_EQ(domain_to_ascii("good.example\0.\xC3\xA9vil.example"sv).error(), "invalid domain character");
  EXPECT_EQ(domain_to_ascii("good.example\0.xn--mnchen-3ya.de"sv).error(), "invalid domain character");
  auto raw = Url::parse("http://good.example\0.\xC3\xA9vil.example/"sv);
  ASSERT_FALSE(raw) << raw->href();
  EXPECT_EQ(raw.error(), "invalid domain character");
}

TEST(Url, ExposesTheHostKindAndPortsThatTheGuardReads) {
  auto v4 = *Url::parse("http://0x7f.1:8080/x?y#z");
  EXPECT_EQ(v4.host_kind(), HostKind::Ipv4);
  EXPECT_EQ(v4.ipv4(), 0x7F000001u);
  EXPECT_EQ(v4.port(), 8080);
  EXPECT_EQ(v4.path_and_query(), "/x?y");
  EXPECT_EQ(v4.without_fragment().href(), "http://127.0.0.1:8080/x?y");

  auto v6 = *Url::parse("https://[::1]/");
  EXPECT_EQ(v6.host_kind(), HostKind::Ipv6);
  EXPECT_EQ(v6.hostname(), "::1");
  EXPECT_EQ(v6.port(), std::nullopt);
  EXPECT_EQ(v6.port_or_default(), 443);

  auto name = *Url::parse("http://Example.COM");
  EXPECT_EQ(name.host_kind(), HostKind::Domain);
  EXPECT_EQ(name.host(), "example.com");

  auto blank = *Url::parse("about:blank");
  EXPECT_FALSE(blank.has_host());
  EXPECT_TRUE(blank.has_opaque_path());
  EXPECT_EQ(blank.path(), "blank");
}

TEST(Url, ComparesOrigins) {
  auto a = *Url::parse("https://example.com/a");
  EXPECT_TRUE(a.same_origin(*Url::parse("https://EXAMPLE.com:443/b?c")));
  EXPECT_FALSE(a.same_origin(*Url::parse("http://example.com/a")));
  EXPECT_FALSE(a.same_origin(*Url::parse("https://example.com:8443/a")));
  EXPECT_FALSE(a.same_origin(*Url::parse("https://www.example.com/a")));
  EXPECT_EQ(a.origin().serialize(), "https://example.com");
  // Opaque origins are never the same, not even as themselves.
  auto blank = *Url::parse("about:blank");
  EXPECT_FALSE(blank.same_origin(blank));
  EXPECT_EQ(blank.origin().serialize(), "null");
}

}  // namespace
}  // namespace zeva::net
