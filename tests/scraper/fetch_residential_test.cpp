// The guarded fetch through the user's connection, against loopback servers that play outside sites.
#include "scraper/fetch_residential.hpp"

#include <gtest/gtest.h>

#include "net/fake_resolver.hpp"
#include "peers/http_server/http_server.hpp"
#include "peers/http_server/test_guard.hpp"

namespace zeva::scraper {
namespace {

using test::HttpServer;
using test::Reply;
using test::SeenRequest;

struct Fetch : ::testing::Test {
  std::shared_ptr<net::testing_support::FakeResolver> resolver = std::make_shared<net::testing_support::FakeResolver>();
  // The guard is built on the fake resolver, so the resolver must be declared first. Names that a
  // test scripts there are judged without real DNS.
  std::shared_ptr<test::LoopbackGuard> guard = std::make_shared<test::LoopbackGuard>(resolver);
  Runtime rt;
  // The cell belongs to the fixture, so fetches within one test share it while each test starts
  // with an unused one.
  net::ClientCell cell;
  HttpServer srv;

  // The test server listens on loopback, so the guard has to be told about its port before a fetch
  // can reach it.
  void SetUp() override { guard->allow_port(srv.port()); }

  FetchResidencial deps() {
    // The runtime and the cell are passed as plain pointers into the fixture, so the result must
    // not be used after the test ends.
    FetchResidencial d;
    d.guard = guard;
    d.runtime = &rt;
    d.cell = &cell;
    return d;
  }
  Result<FetchResult> fetch(const std::string& url, std::optional<uint64_t> t = std::nullopt) {
    return fetch_url_via_residential(url, t, deps());
  }
};

TEST(FetchTimeout, ClampsToOneSecondToOneMinute) {
  // A missing value gives the default of 15 seconds, while an explicit 0 is raised to the minimum
  // of one second. The largest 64-bit value checks that the limit is applied without overflow.
  struct {
    std::optional<uint64_t> in;
    uint64_t out;
  } cases[] = {{std::nullopt, 15000}, {0, 1000}, {999, 1000}, {1000, 1000}, {30000, 30000},
               {60000, 60000}, {10'000'000, 60000}, {UINT64_MAX, 60000}};
  for (const auto& c : cases) EXPECT_EQ(timeout_residencial_ms(c.in), c.out);
}

TEST_F(Fetch, AnswersThePageWithABrowsersIdentity) {
  srv.route("/vagas", [](const SeenRequest&) { return Reply::ok("<html>vagas</html>", "text/html"); });
  // The capital scheme is normalised in the final address. The fragment "#topo" is kept there too,
  // but it isn't sent: the server sees only "/vagas".
  auto r = fetch("HTTP://127.0.0.1:" + std::to_string(srv.port()) + "/vagas#topo");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->to_json().dump(),
            "{\"html\":\"<html>vagas</html>\",\"status\":200,\"final_url\":\"" + srv.url("/vagas#topo") +
                "\",\"bytes\":18}");
  auto seen = srv.requests().at(0);
  EXPECT_EQ(seen.target, "/vagas");
  EXPECT_EQ(seen.header("user-agent"), std::string(kUserAgentResidencial));
  EXPECT_EQ(kUserAgentResidencial.size(), 111u);
  EXPECT_EQ(seen.header("accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(seen.header("accept-language"), "pt-BR,pt;q=0.9,en;q=0.8");
}

TEST_F(Fetch, RefusesOtherSchemesAndBadAddressesBeforeTheNetwork) {
  struct {
    const char* url;
    const char* text;
  } cases[] = {
      {"ftp://example.com/a", "Apenas http(s) permitido"},
      {"file:///etc/passwd", "Apenas http(s) permitido"},
      {"vagas.html", "URL invalida: relative URL without a base"},
      {"http://exa mple.com/", "URL invalida: invalid domain character"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.text);
  }
  // The guard was never asked about these addresses, which shows that the scheme and the syntax
  // are checked before it.
  EXPECT_TRUE(guard->checked().empty());

  // The port is allowed, so this refusal comes from the name alone, compared without regard to
  // case. The server sees no connection.
  auto local = fetch("http://LocalHost:" + std::to_string(srv.port()) + "/");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "destino local (localhost) nao permitido");
  EXPECT_EQ(srv.connection_count(), 0u);
}

TEST_F(Fetch, StopsARedirectToAnInternalAddress) {
  // The first address passes the guard and only the redirect's target resolves to a private one,
  // so the check has to be repeated on each hop. The error names the address that sent the
  // redirect, and the single request shows that the chain stopped there.
  resolver->answer("intranet.teste", {"10.0.0.5"});
  srv.route("/r", [](const SeenRequest&) { return Reply::redirect(302, "http://intranet.teste/admin"); });
  auto r = fetch(srv.url("/r"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "fetch: error following redirect for url (" + srv.url("/r") +
                           "): redirect bloqueado: host 'intranet.teste' resolve para endereco interno (10.0.0.5) — "
                           "nao permitido");
  EXPECT_EQ(srv.request_count(), 1u);
}

TEST_F(Fetch, FollowsFourRedirectsAndRefusesTheFifth) {
  srv.fallback([](const SeenRequest& q) {
    // The number after "/r/" is how many redirects remain: "/r/4" leads to 3, 2, 1 and 0, where a
    // 404 ends the chain. That status counts as a fetched page, not as a failure. Starting from 5,
    // the fifth redirect is the one sent by "/r/1", so the error names that address.
    int n = std::stoi(q.path().substr(3));
    return n == 0 ? Reply::status_only(404, "fim da cadeia") : Reply::redirect(301, "/r/" + std::to_string(n - 1));
  });
  auto four = fetch(srv.url("/r/4"));
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(four->status, 404);
  EXPECT_EQ(four->html, "fim da cadeia");
  EXPECT_EQ(four->final_url, srv.url("/r/0"));

  auto five = fetch(srv.url("/r/5"));
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error(), "fetch: error following redirect for url (" + srv.url("/r/1") + "): mais de 5 redirects");
}

TEST_F(Fetch, CapsTheBodyAtFiveMebibytes) {
  srv.route("/exato", [](const SeenRequest&) { return Reply::ok(std::string(kMaxBytesResidencial, 'a')); });
  srv.route("/demais", [](const SeenRequest&) { return Reply::ok(std::string(kMaxBytesResidencial + 1, 'a')); });
  srv.route("/infinito", [](const SeenRequest&) {
    // Sent in chunks, the body announces no length, so the limit has to act while reading. The
    // error reports 5242881 bytes, one above the limit, and not the 15728640 that the server
    // offers.
    Reply r = Reply::ok(std::string(3 * kMaxBytesResidencial, 'a'));
    r.chunked = true;
    r.piece = 65536;
    return r;
  });
  auto exact = fetch(srv.url("/exato"));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->bytes, 5242880u);
  for (const char* path : {"/demais", "/infinito"}) {
    auto r = fetch(srv.url(path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "response too large: 5242881 bytes");
  }
}

TEST_F(Fetch, DecodesALatin1PageLossilyAndCountsRawBytes) {
  // The byte E3 followed by "o" is not valid UTF-8, so it becomes the three-byte replacement
  // character despite the declared charset. The text grows to 11 bytes, while the count stays at
  // the 9 received.
  srv.route("/", [](const SeenRequest&) { return Reply::ok(std::string("S\xE3o Paulo", 9), "text/html; charset=iso-8859-1"); });
  auto r = fetch(srv.url("/"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->html, "S\xEF\xBF\xBDo Paulo");
  EXPECT_EQ(r->bytes, 9u);
}

TEST_F(Fetch, ReportsFailuresOfTheConnectionAndOfTheBody) {
  srv.route("/curto", [](const SeenRequest&) {
    Reply r = Reply::ok("metade");
    // Only 6 of the promised 1000 bytes arrive, so the status is good but the body fails. The
    // error therefore starts with "body:" and not "fetch:".
    r.declared_length = 1000;
    return r;
  });
  auto body = fetch(srv.url("/curto"));
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().starts_with("body: request or response body error")) << body.error();

  HttpServer closed;
  // The port is allowed before the server stops, so the guard accepts the address and the failure
  // comes from the connection itself. The start of the error is all that is checked, as the rest
  // is the system's reason.
  guard->allow_port(closed.port());
  std::string url = closed.url("/");
  closed.stop();
  auto conn = fetch(url);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().starts_with("fetch: error sending request for url (" + url + "): ")) << conn.error();
}

TEST_F(Fetch, SpeaksHttpsWithTheSameRules) {
  HttpServer::Options o;
  o.tls = true;
  HttpServer tls(o);
  guard->allow_port(tls.port());
  tls.route("/", [](const SeenRequest& q) { return Reply::ok(q.tls ? "seguro" : "?"); });
  FetchResidencial d = deps();
  // The server's certificate is accepted only with its own authority file, so it must be set
  // before the fetch. The reply "seguro" confirms that the request arrived over TLS.
  d.ca_file = tls.ca_file();
  auto r = fetch_url_via_residential(tls.url("/"), 5000, d);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->html, "seguro");
  EXPECT_EQ(r->final_url, tls.url("/"));
}

TEST_F(Fetch, AFailedClientBuildIsAnsweredOnEveryCall) {
  // The cell is given a failing build before the first fetch. It keeps that result, so both
  // fetches below answer with the same error instead of building again, and neither opens a
  // connection.
  auto first = cell.get([]() -> Result<std::shared_ptr<net::HttpClient>> { return fail("client build: builder error"); });
  ASSERT_FALSE(first);
  srv.route("/", [](const SeenRequest&) { return Reply::ok("x"); });
  for (int i = 0; i < 2; ++i) {
    auto r = fetch(srv.url("/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "client build: builder error");
  }
  EXPECT_EQ(srv.connection_count(), 0u);
}

TEST_F(Fetch, AGuardJobThatFailsIsReportedAsSuch) {
  struct Throwing final : net::UrlGuard {
    // An exception from the guard must come back as an error with its message, not escape to the
    // caller. The fetch ends at this step, so the outside address is never contacted.
    Result<net::DestinoVerificado> validar(const net::Url&) override { throw std::runtime_error("sem memoria"); }
  };
  FetchResidencial d = deps();
  d.guard = std::make_shared<Throwing>();
  auto r = fetch_url_via_residential("https://example.com/", std::nullopt, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "validacao do destino: task panicked: sem memoria");
}

}  // namespace
}  // namespace zeva::scraper
