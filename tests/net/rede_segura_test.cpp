#include "net/rede_segura.hpp"

#include <gtest/gtest.h>

#include "net/fake_resolver.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::net {
namespace {

using testing_support::FakeResolver;

Result<DestinoVerificado> check(const std::string& url, FakeResolver& r) {
  auto u = Url::parse(url);
  EXPECT_TRUE(u) << url;
  return rede_segura::validar_destino(*u, r);
}

TEST(RedeSegura, RefusesInternalLiteralsInEveryWrittenFormWithoutResolving) {
  struct {
    const char* url;
    const char* text;
  } cases[] = {
      {"http://127.0.0.1/", "destino interno (127.0.0.1) nao permitido"},
      {"http://0x7f.1/", "destino interno (127.0.0.1) nao permitido"},
      {"http://2130706433/", "destino interno (127.0.0.1) nao permitido"},
      {"http://0177.0.0.1/", "destino interno (127.0.0.1) nao permitido"},
      {"https://10.1.2.3:8443/x", "destino interno (10.1.2.3) nao permitido"},
      {"http://[::1]/", "destino interno (::1) nao permitido"},
      {"http://[::ffff:127.0.0.1]/", "destino interno (::ffff:127.0.0.1) nao permitido"},
      {"http://[::ffff:192.168.0.1]/", "destino interno (::ffff:192.168.0.1) nao permitido"},
      {"http://[fe80::1]/", "destino interno (fe80::1) nao permitido"},
      {"http://[fd00::5]/", "destino interno (fd00::5) nao permitido"},
      {"http://[ff02::1]/", "destino interno (ff02::1) nao permitido"},
      {"http://[2001:db8::1]/", "destino interno (2001:db8::1) nao permitido"},
      {"http://[::]/", "destino interno (::) nao permitido"},
      {"http://255.255.255.255/", "destino interno (255.255.255.255) nao permitido"},
      {"ftp://example.com/", "esquema 'ftp' nao permitido — so http(s)"},
      {"file:///etc/passwd", "esquema 'file' nao permitido — so http(s)"},
      {"about:blank", "esquema 'about' nao permitido — so http(s)"},
      {"http://localhost/", "destino local (localhost) nao permitido"},
      {"http://LocalHost./", "destino local (localhost) nao permitido"},
      {"http://LOCALHOST..:8080/", "destino local (localhost) nao permitido"},
      {"http://api.localhost/", "destino local (localhost) nao permitido"},
      {"http://a.b.LocalHost./", "destino local (localhost) nao permitido"},
  };
  FakeResolver r;
  for (const auto& c : cases) {
    auto res = check(c.url, r);
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error(), c.text) << c.url;
  }
  EXPECT_EQ(r.total_calls(), 0u);
}

TEST(RedeSegura, LetsOutsideLiteralsThroughAndAnswersTheirAddress) {
  FakeResolver r;
  for (const char* url : {"http://8.8.8.8/", "http://[::ffff:8.8.8.8]/", "http://[2606:4700::1111]/",
                          "http://[::8.8.8.8]/", "http://[64:ff9b::7f00:1]/", "http://[2002:7f00:1::]/"}) {
    auto res = check(url, r);
    ASSERT_TRUE(res) << url << ": " << res.error();
    ASSERT_EQ(res->enderecos.size(), 1u);
  }
  auto res = check("https://1.1.1.1:8443/", r);
  EXPECT_EQ(res->port, 8443);
  EXPECT_EQ(res->enderecos[0].to_string(), "1.1.1.1");
  EXPECT_EQ(r.total_calls(), 0u);
}

TEST(RedeSegura, ResolvesNamesAndTestsEveryAddressInOrder) {
  FakeResolver r;
  r.answer("public.example", {"93.184.216.34", "2606:2800:220:1::1"});
  r.answer("mixed.example", {"93.184.216.34", "10.0.0.5", "192.168.1.1"});
  r.answer("sneaky.example", {"::ffff:127.0.0.1"});
  r.answer("empty.example", std::vector<std::string>{});
  r.answer("mylocalhost", {"8.8.4.4"});
  r.fail_with("nowhere.example", "Name or service not known");

  auto ok = check("https://Public.Example./path", r);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->host, "public.example.");  // the host as the address names it: that is what connects
  EXPECT_EQ(ok->port, 443);
  ASSERT_EQ(ok->enderecos.size(), 2u);
  EXPECT_EQ(ok->enderecos[1].to_string(), "2606:2800:220:1::1");

  EXPECT_EQ(check("http://mixed.example/", r).error(),
            "host 'mixed.example' resolve para endereco interno (10.0.0.5) — nao permitido");
  EXPECT_EQ(check("http://sneaky.example/", r).error(),
            "host 'sneaky.example' resolve para endereco interno (::ffff:127.0.0.1) — nao permitido");
  EXPECT_EQ(check("http://empty.example/", r).error(), "host 'empty.example' nao resolveu para nenhum endereco");
  EXPECT_EQ(check("http://NOWHERE.example/", r).error(),
            "host 'nowhere.example' nao resolveu: Name or service not known");
  EXPECT_TRUE(check("http://mylocalhost/", r));
}

// The same blocks as the guard's table, probed at both edges and just outside.
TEST(RedeSegura, Ipv4BlocksHaveExactEdges) {
  struct {
    std::array<uint8_t, 4> a;
    bool internal;
  } cases[] = {
      {{100, 63, 255, 255}, false}, {{100, 64, 0, 0}, true},     {{100, 127, 255, 255}, true},
      {{100, 128, 0, 0}, false},    {{172, 15, 0, 1}, false},    {{172, 16, 0, 0}, true},
      {{172, 31, 255, 255}, true},  {{172, 32, 0, 1}, false},    {{198, 17, 255, 255}, false},
      {{198, 18, 0, 0}, true},      {{198, 19, 255, 255}, true}, {{198, 20, 0, 0}, false},
      {{192, 0, 1, 1}, false},      {{192, 0, 0, 255}, true},    {{192, 0, 2, 9}, true},
      {{169, 254, 1, 1}, true},     {{169, 253, 1, 1}, false},   {{0, 0, 0, 0}, true},
      {{223, 255, 255, 255}, false}, {{224, 0, 0, 1}, true},     {{1, 1, 1, 1}, false},
      {{198, 51, 100, 7}, true},    {{203, 0, 113, 7}, true},    {{203, 0, 114, 7}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rede_segura::ipv4_interno(c.a), c.internal)
        << int(c.a[0]) << "." << int(c.a[1]) << "." << int(c.a[2]) << "." << int(c.a[3]);

  // Every block of the table: its network address and its last address are internal.
  for (const auto& b : rede_segura::blocos_ipv4_internos()) {
    std::string cidr(b.cidr);
    auto slash = cidr.find('/');
    auto net = IpAddress::from_text(cidr.substr(0, slash))->octets();
    int prefix = std::stoi(cidr.substr(slash + 1));
    uint32_t a = (uint32_t{net[0]} << 24) | (net[1] << 16) | (net[2] << 8) | net[3];
    uint32_t last = a | (prefix == 32 ? 0 : (~uint32_t{0} >> prefix));
    EXPECT_TRUE(rede_segura::ipv4_interno(net)) << cidr;
    EXPECT_TRUE(rede_segura::endereco_interno(IpAddress::v4(last))) << cidr;
  }
}

TEST(RedeSegura, AllowlistMatchesRowsAndTheirSubdomainsOnly) {
  ASSERT_EQ(rede_segura::hosts_de_scraper().size(), 6u);
  for (std::string_view row : rede_segura::hosts_de_scraper()) {
    std::string r(row);
    std::string upper = r;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(rede_segura::host_na_allowlist(r)) << r;
    EXPECT_TRUE(rede_segura::host_na_allowlist("www." + r)) << r;
    EXPECT_TRUE(rede_segura::host_na_allowlist("a.b.c." + r)) << r;
    EXPECT_TRUE(rede_segura::host_na_allowlist(upper + "..")) << r;
    EXPECT_FALSE(rede_segura::host_na_allowlist("evil" + r)) << r;
    EXPECT_FALSE(rede_segura::host_na_allowlist(r + ".evil.com")) << r;
    EXPECT_FALSE(rede_segura::host_na_allowlist("." + r + "x")) << r;
  }
  EXPECT_FALSE(rede_segura::host_na_allowlist(""));
  EXPECT_FALSE(rede_segura::host_na_allowlist("..."));
}

}  // namespace
}  // namespace zeva::net

#include "net/validar_bloqueante.hpp"

namespace zeva::net {
namespace {

TEST(ValidarBloqueante, RunsTheGuardOnTheBlockingPoolAndTellsAFailedJobApart) {
  Runtime rt;
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answer("fora.teste", {"93.184.216.34"});
  GuardaDeRede guard(resolver);

  auto ok = validar_destino_bloqueante(rt, guard, *Url::parse("https://fora.teste/"));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->enderecos.at(0).to_string(), "93.184.216.34");

  auto refused = validar_destino_bloqueante(rt, guard, *Url::parse("http://127.0.0.1/"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), "destino interno (127.0.0.1) nao permitido");

  std::vector<Url> parts = {*Url::parse("https://fora.teste/1"), *Url::parse("http://[fe80::1]/2"),
                            *Url::parse("http://10.0.0.1/3")};
  auto first_refusal = validar_destinos_das_partes_bloqueante(rt, guard, parts);
  ASSERT_TRUE(first_refusal);
  EXPECT_EQ(first_refusal->error(), "destino interno (fe80::1) nao permitido");
  parts.resize(1);
  auto all_ok = validar_destinos_das_partes_bloqueante(rt, guard, parts);
  ASSERT_TRUE(all_ok);
  EXPECT_TRUE(*all_ok);

  struct Broken final : UrlGuard {
    Result<DestinoVerificado> validar(const Url&) override { throw std::runtime_error("quebrou"); }
  } broken;
  auto job = validar_destino_bloqueante(rt, broken, *Url::parse("https://fora.teste/"));
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "task panicked: quebrou");
}

}  // namespace
}  // namespace zeva::net
