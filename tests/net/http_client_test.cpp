// The HTTP client against real loopback servers: redirects hop by hop under the guard, one deadline,
// body caps, pinned addresses, TLS with a CA made for the test.
#include "net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <stop_token>

#include "net/fake_resolver.hpp"
#include "peers/http_server/http_server.hpp"
#include "peers/http_server/test_guard.hpp"
#include "peers/http_server/test_certs.hpp"
#include "support/desktop_locale.hpp"
#include "support/test_support.hpp"

namespace zeva::net {
namespace {

using std::chrono::milliseconds;
using test::HttpServer;
using test::Reply;
using test::SeenRequest;
using testing_support::FakeResolver;

// For text known to parse: the result is dereferenced without a check.
Url url(const std::string& s) { return *Url::parse(s); }

template <class F>
HttpClientConfig config(F&& set) {
  // Starts from the defaults and lets the caller's lambda change what the test is about, so every
  // setting not named in a test has its default value.
  HttpClientConfig c;
  set(c);
  return c;
}

// For configurations that are expected to build. The client is taken from the result right after
// the expectation, so a test about a failing build has to call HttpClient::build itself.
std::shared_ptr<HttpClient> client(HttpClientConfig c) {
  auto r = HttpClient::build(std::move(c));
  EXPECT_TRUE(r);
  return *r;
}

struct Guarded : ::testing::Test {
  // The guard is built from the resolver, so the resolver must be declared first. Tests script
  // names on the resolver and then read from it how often the guard asked.
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<test::LoopbackGuard> guard = std::make_shared<test::LoopbackGuard>(resolver);
  HttpServer srv;

  // The guard accepts loopback on listed ports alone. A second server in a test therefore counts
  // as an internal address until its own port is allowed.
  void SetUp() override { guard->allow_port(srv.port()); }

  // Clients made here share the fixture's guard, so guard->checked() gathers the addresses of all
  // of them. The default policy allows five requests in total, and the default limit is five
  // seconds.
  std::shared_ptr<HttpClient> guarded(RedirectPolicy p = RedirectPolicy::politica_de_redirect(5),
                                      std::optional<milliseconds> timeout = milliseconds(5000)) {
    HttpClientConfig c;
    c.guard = guard;
    c.redirects = std::move(p);
    c.timeout = timeout;
    return client(std::move(c));
  }
};

TEST_F(Guarded, FollowsRedirectsHopByHopAndChecksEveryHop) {
  srv.route("/a", [](const SeenRequest&) { return Reply::redirect(302, "/b?x=1"); });
  srv.route("/b", [this](const SeenRequest&) { return Reply::redirect(301, srv.url("/c")); });
  srv.route("/c", [](const SeenRequest&) { return Reply::ok("fim"); });
  auto r = guarded()->get(url(srv.url("/a")));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "fim");
  EXPECT_EQ(r->url.href(), srv.url("/c"));
  // requested lists each URL that was sent, the first included: /a, /b?x=1 and /c. The relative
  // Location is resolved against the current server before the guard sees it, so the guard's list
  // holds the same absolute URLs.
  ASSERT_EQ(r->requested.size(), 3u);
  EXPECT_EQ(r->requested[1].href(), srv.url("/b?x=1"));
  EXPECT_EQ(guard->checked(), (std::vector<std::string>{srv.url("/a"), srv.url("/b?x=1"), srv.url("/c")}));
}

TEST_F(Guarded, ALocationWithOneSlashAfterTheSchemeStaysOnTheSameServer) {
  // "http:/host/x" is a path on the current server; only two slashes name another one.
  HttpServer other;
  // The other port is allowed on purpose. If the client did go there, the guard would not stop it,
  // so the zero count at the end can only come from how the Location was resolved.
  guard->allow_port(other.port());
  const std::string elsewhere = "127.0.0.1:" + std::to_string(other.port());
  srv.route("/one", [&](const SeenRequest&) { return Reply::redirect(302, "http:/" + elsewhere + "/x"); });
  // The C++ literal holds a single backslash, which counts as a slash in an http URL. This
  // Location must therefore resolve to the same path as the one above.
  srv.route("/back", [&](const SeenRequest&) { return Reply::redirect(302, "http:\\" + elsewhere + "/x"); });
  srv.route("/" + elsewhere + "/x", [](const SeenRequest&) { return Reply::ok("aqui"); });
  for (const char* start : {"/one", "/back"}) {
    auto r = guarded()->get(url(srv.url(start)));
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->body, "aqui") << start;
    EXPECT_EQ(r->url.href(), srv.url("/" + elsewhere + "/x")) << start;
  }
  EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(Guarded, RedirectLimitAllowsOneRequestFewerThanItsValue) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  srv.fallback([](const SeenRequest& q) {
    // Dropping the three characters of "/r/" leaves the number of redirects still to come.
    int n = std::stoi(q.path().substr(3));
    return n == 0 ? Reply::ok("ok") : Reply::redirect(302, "/r/" + std::to_string(n - 1));
  });
  // /r/4 takes five requests, 4 down to 0, which is exactly the limit.
  auto four = guarded()->get(url(srv.url("/r/4")));
  ASSERT_TRUE(four) << four.error().describe();
  EXPECT_EQ(four->requested.size(), 5u);

  auto five = guarded()->get(url(srv.url("/r/5")));
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().kind, HttpErrorKind::Redirect);
  // /r/5 has used its five requests once /r/1 answers, and /r/0 would be the sixth. The error
  // names /r/1, the address whose redirect was not followed, and not the target or the start.
  EXPECT_EQ(five.error().describe(),
            "error following redirect for url (" + srv.url("/r/1") + "): mais de 5 redirects");

  // Without a policy of its own a client follows ten redirects, so /r/10 succeeds after eleven
  // requests and /r/11 fails. The default policy also has its own error text, different from the
  // one above.
  auto ten = client({})->get(url(srv.url("/r/10")));
  ASSERT_TRUE(ten) << ten.error().describe();
  auto eleven = client({})->get(url(srv.url("/r/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().cause, "too many redirects");

  // With redirects off, a 302 is a successful result. The caller gets the status and the Location
  // as the server wrote it, still relative.
  auto none = client(config([](HttpClientConfig& c) { c.redirects = RedirectPolicy::none(); }))->get(url(srv.url("/r/1")));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 302);
  EXPECT_EQ(none->header("location"), "/r/0");
}

TEST_F(Guarded, RedirectToAnInternalAddressIsRefusedBeforeAnyConnection) {
  HttpServer other;  // loopback too, but on a port the guard does not allow
  resolver->answer("interno.teste", {"10.0.0.5"});
  srv.route("/to-private", [](const SeenRequest&) { return Reply::redirect(302, "http://interno.teste/x"); });
  srv.route("/to-literal", [](const SeenRequest&) { return Reply::redirect(307, "http://0x0a.0.0.5/"); });
  srv.route("/to-other", [&](const SeenRequest&) { return Reply::redirect(302, other.url("/")); });
  srv.route("/to-file", [](const SeenRequest&) { return Reply::redirect(302, "file:///etc/passwd"); });

  auto c = guarded();
  auto a = c->get(url(srv.url("/to-private")));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().describe(), "error following redirect for url (" + srv.url("/to-private") +
                                      "): redirect bloqueado: host 'interno.teste' resolve para endereco "
                                      "interno (10.0.0.5) — nao permitido");
  auto b = c->get(url(srv.url("/to-literal")));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().cause, "redirect bloqueado: destino interno (10.0.0.5) nao permitido");
  auto d = c->get(url(srv.url("/to-other")));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().cause, "redirect bloqueado: destino interno (127.0.0.1) nao permitido");
  // Connections are counted rather than requests, because the refusal must come before the socket
  // is opened.
  EXPECT_EQ(other.connection_count(), 0u);
  auto f = c->get(url(srv.url("/to-file")));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().cause, "redirect bloqueado: esquema 'file' nao permitido — so http(s)");
  // One request for each of the four starting addresses, and nothing after them.
  EXPECT_EQ(srv.request_count(), 4u);
}

TEST_F(Guarded, RedirectsToOtherSchemesAreBlockedAfterTheHopLimitIsChecked) {
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"ftp", "ftp://arquivos.teste/x"}, {"file", "file:///etc/passwd"}, {"data", "data:text/html,<b>x</b>"},
      {"javascript", "javascript:alert(1)"}, {"gopher", "gopher://velho.teste/"}};
  for (const auto& [scheme, target] : targets)
    srv.route("/to/" + scheme, [t = target](const SeenRequest&) { return Reply::redirect(302, t); });
  // /chain/N redirects to /chain/N-1; /chain/0 redirects to ftp.
  srv.fallback([](const SeenRequest& q) {
    // Dropping the seven characters of "/chain/" leaves the number.
    int n = std::stoi(q.path().substr(7));
    return Reply::redirect(302, n == 0 ? "ftp://arquivos.teste/x" : "/chain/" + std::to_string(n - 1));
  });
  // The client without a guard gives the same error as the guarded one, so the scheme check
  // belongs to following redirects and does not depend on a guard being set.
  for (auto c : {guarded(), client({})}) {
    for (const auto& [scheme, target] : targets) {
      SCOPED_TRACE(scheme);
      auto r = c->get(url(srv.url("/to/" + scheme)));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, HttpErrorKind::Redirect);
      EXPECT_EQ(r.error().cause, "redirect bloqueado: esquema '" + scheme + "' nao permitido — so http(s)");
    }
  }
  // /chain/3 makes four requests, 3 down to 0, and the ftp target would be the fifth, still within
  // the limit, so the scheme is what fails.
  auto within = guarded()->get(url(srv.url("/chain/3")));
  ASSERT_FALSE(within);
  EXPECT_EQ(within.error().cause, "redirect bloqueado: esquema 'ftp' nao permitido — so http(s)");
  // One step longer, the five requests are used up when /chain/0 answers. The ftp target would be
  // the sixth, and the limit is reported before the scheme is looked at.
  auto past = guarded()->get(url(srv.url("/chain/4")));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().cause, "mais de 5 redirects");
}

TEST_F(Guarded, ConnectsOnlyToTheAddressesTheGuardChecked) {
  // The name is looked up once, by the guard; a second lookup would answer an internal address,
  // and the system's resolver does not know the name at all.
  resolver->answer_per_call("troca.teste", {{"127.0.0.1"}, {"10.0.0.5"}});
  srv.route("/", [](const SeenRequest&) { return Reply::ok("pinned"); });
  auto r = guarded()->get(url("http://troca.teste:" + std::to_string(srv.port()) + "/"));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->body, "pinned");
  EXPECT_EQ(resolver->calls("troca.teste"), 1u);
  // Pinning changes where the connection goes, not what the request says: Host still carries the
  // name and the port.
  EXPECT_EQ(srv.requests().at(0).header("host"), "troca.teste:" + std::to_string(srv.port()));

  // The same with the name written with a trailing dot.
  resolver->answer("ponto.teste", {"127.0.0.1"});
  // The resolver is asked for the name without its final dot, while the URL keeps it. The pinned
  // address has to apply to both spellings, or the client would look up the dotted name by itself
  // and fail.
  auto dotted = guarded()->get(url("http://ponto.teste.:" + std::to_string(srv.port()) + "/"));
  ASSERT_TRUE(dotted) << dotted.error().describe();
  EXPECT_EQ(resolver->calls("ponto.teste"), 1u);

  // A guard whose answer does not include the address the URL names: the connection is refused.
  struct Elsewhere final : UrlGuard {
    Result<DestinoVerificado> validar(const Url& u) override {
      return DestinoVerificado{u.hostname(), *u.port_or_default(), {*IpAddress::from_text("127.0.0.2")}};
    }
  };
  auto c = client(config([](HttpClientConfig& c) { c.guard = std::make_shared<Elsewhere>(); }));
  auto refused = c->get(url(srv.url("/")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Request);
  // The two requests are those of the pinned and the dotted name. The refused one did not arrive.
  EXPECT_EQ(srv.request_count(), 2u);
}

TEST_F(Guarded, ReachesAnAllowedIpv6LoopbackServer) {
  HttpServer::Options o;
  o.ipv6 = true;
  HttpServer v6(o);
  // The allowance by port covers the IPv6 loopback address as well, and it has to be given for
  // this server because the fixture allows the port of srv alone.
  guard->allow_port(v6.port());
  v6.route("/", [](const SeenRequest&) { return Reply::ok("seis"); });
  auto r = guarded()->get(url(v6.url("/")));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->body, "seis");
}

TEST_F(Guarded, DropsCredentialsWhenARedirectLeavesTheOrigin) {
  // The second server has the same host and a different port. That is enough to make it another
  // origin.
  HttpServer other;
  guard->allow_port(other.port());
  srv.route("/same", [](const SeenRequest&) { return Reply::redirect(302, "/landing"); });
  srv.route("/away", [&](const SeenRequest&) { return Reply::redirect(302, other.url("/landing")); });
  // Three headers that carry credentials and an ordinary one. The ordinary one must survive the
  // change of origin, which shows that the client removes chosen headers and not the whole set.
  const std::vector<Header> credentials = {{"Authorization", "Bearer segredo"}, {"Cookie", "s=1"},
                                           {"Proxy-Authorization", "Basic eDp5"}, {"X-Outro", "fica"}};
  // The same headers set on each request, then as the client's defaults.
  for (bool as_defaults : {false, true}) {
    SCOPED_TRACE(as_defaults ? "client defaults" : "request headers");
    HttpClientConfig cfg;
    cfg.guard = guard;
    // Defaults are added by the client and not by the request, so they need the same removal on
    // the later hop. Setting the credentials in one place per round tests each path on its own.
    if (as_defaults) cfg.default_headers = credentials;
    auto c = client(std::move(cfg));
    // Both servers keep their records across the two rounds. Within a round srv receives /same,
    // /landing and /away, so the landing is at here + 1, and the other server's single request is
    // at there.
    const size_t here = srv.request_count(), there = other.request_count();
    for (const char* path : {"/same", "/away"}) {
      HttpRequest req(url(srv.url(path)));
      if (!as_defaults) req.headers = credentials;
      ASSERT_TRUE(c->send(std::move(req)));
    }
    auto same = srv.requests().at(here + 1);
    EXPECT_EQ(same.path(), "/landing");
    EXPECT_EQ(same.header("authorization"), "Bearer segredo");
    EXPECT_EQ(same.header("cookie"), "s=1");
    auto away = other.requests().at(there);
    EXPECT_EQ(away.header("authorization"), std::nullopt);
    EXPECT_EQ(away.header("cookie"), std::nullopt);
    EXPECT_EQ(away.header("proxy-authorization"), std::nullopt);
    EXPECT_EQ(away.header("x-outro"), "fica");
  }
}

TEST_F(Guarded, RefusesTheFirstAddressWithTheGuardsOwnText) {
  // The name localhost is refused even though the port is allowed and the server is listening.
  auto r = guarded()->get(url("http://localhost:" + std::to_string(srv.port()) + "/"));
  ASSERT_FALSE(r);
  // A refusal of the first address has its own kind and the guard's text unchanged. The same
  // refusal on a later hop is a Redirect error with "redirect bloqueado: " before the text.
  EXPECT_EQ(r.error().kind, HttpErrorKind::Refused);
  EXPECT_EQ(r.error().text(), "destino local (localhost) nao permitido");
  EXPECT_EQ(srv.connection_count(), 0u);
}

TEST_F(Guarded, IgnoresProxyVariablesWhileUnguardedRequestsHonourThem) {
  HttpServer proxy;
  proxy.fallback([](const SeenRequest&) { return Reply::ok("via proxy"); });
  srv.route("/", [](const SeenRequest&) { return Reply::ok("direct"); });
  // Both spellings of the proxy variable are set, and both spellings of no_proxy are cleared,
  // because an exception for loopback left in the machine's environment would make the unguarded
  // request go direct.
  test::ScopedEnv a("http_proxy", proxy.base_url());
  test::ScopedEnv b("HTTP_PROXY", proxy.base_url());
  test::ScopedEnv c("no_proxy", std::nullopt);
  test::ScopedEnv d("NO_PROXY", std::nullopt);

  auto g = guarded()->get(url(srv.url("/")));
  ASSERT_TRUE(g) << g.error().describe();
  EXPECT_EQ(g->body, "direct");
  // This has to be checked before the unguarded request below, which does connect to the proxy.
  EXPECT_EQ(proxy.connection_count(), 0u);

  auto u = client({})->get(url(srv.url("/")));
  ASSERT_TRUE(u) << u.error().describe();
  EXPECT_EQ(u->body, "via proxy");

  // no_proxy gives a client without a guard the same direct connection while the variables are
  // still set.
  auto direct = client(config([](HttpClientConfig& c) { c.no_proxy = true; }))->get(url(srv.url("/")));
  ASSERT_TRUE(direct) << direct.error().describe();
  EXPECT_EQ(direct->body, "direct");
}

TEST_F(Guarded, OneDeadlineCoversEveryHop) {
  // Each hop alone fits in the limit with a wide margin; together they do not. On a busy machine the
  // deadline may already run out in the second hop, never in the first, and never not at all.
  srv.route("/1", [](const SeenRequest&) { auto r = Reply::redirect(302, "/2"); r.delay = milliseconds(600); return r; });
  srv.route("/2", [](const SeenRequest&) { auto r = Reply::redirect(302, "/3"); r.delay = milliseconds(600); return r; });
  srv.route("/3", [](const SeenRequest&) { auto r = Reply::ok("late"); r.delay = milliseconds(600); return r; });
  // Two hops take 1200 ms and three would take 1800, so a limit of 1500 normally runs out while /3
  // is awaited. If the limit started again at each hop, no hop would reach it and the request
  // would succeed.
  auto r = guarded(RedirectPolicy::politica_de_redirect(5), milliseconds(1500))->get(url(srv.url("/1")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out);
  // The error names the hop that was under way when the time ran out, not the address the caller
  // asked for.
  EXPECT_THAT(r.error().text(), ::testing::AnyOf("error sending request for url (" + srv.url("/3") + ")",
                                                 "error sending request for url (" + srv.url("/2") + ")"));
}

TEST(HttpClient, KeepsAtMostCapPlusOneBytesOfABody) {
  HttpServer srv;
  srv.route("/exact", [](const SeenRequest&) { return Reply::ok(std::string(1000, 'a')); });
  srv.route("/over", [](const SeenRequest&) { return Reply::ok(std::string(1001, 'b')); });
  // One MiB sent in chunks, so no length is announced and the client can find out that the body is
  // too large only by reading it.
  srv.route("/huge", [](const SeenRequest&) {
    auto r = Reply::ok(std::string(1 << 20, 'c'));
    r.chunked = true;
    r.piece = 4096;
    return r;
  });
  auto c = client(config([](HttpClientConfig& c) { c.body_cap = 1000; }));
  auto exact = c->get(url(srv.url("/exact")));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 1000u);
  for (const char* path : {"/over", "/huge"}) {
    auto r = c->get(url(srv.url(path)));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, HttpErrorKind::TooLarge);
    // The number is the cap plus one and not the real size. Reading stops at the first byte past
    // the cap, so a body of 1001 bytes and one of a MiB give the same text.
    EXPECT_EQ(r.error().text(), "response too large: 1001 bytes");
  }
}

TEST(HttpClient, DropsTheBodiesOfTheRedirectsItFollows) {
  // A redirect body never reaches the stream and never counts against the cap, whether it is small
  // (read and dropped) or far larger than the cap (cut off).
  HttpServer srv;
  srv.route("/small", [](const SeenRequest&) {
    auto r = Reply::redirect(302, "/final");
    r.body = "<a href=/final>movido</a>";
    return r;
  });
  srv.route("/large", [](const SeenRequest&) {
    auto r = Reply::redirect(307, "/final");
    // 4 MiB against a cap of 1000 bytes: counting this body would fail the request before it
    // reached /final.
    r.body = std::string(4 << 20, 'r');
    r.chunked = true;
    r.piece = 1 << 16;
    return r;
  });
  srv.route("/final", [](const SeenRequest&) { return Reply::ok("final"); });
  auto c = client(config([](HttpClientConfig& c) { c.body_cap = 1000; }));
  for (const char* path : {"/small", "/large"}) {
    SCOPED_TRACE(path);
    auto kept = c->get(url(srv.url(path)));
    ASSERT_TRUE(kept) << kept.error().describe();
    EXPECT_EQ(kept->body, "final");
    // Five is the length of "final". The bytes of the redirect's body are left out of the count as
    // well as out of the text.
    EXPECT_EQ(kept->body_bytes, 5u);

    // The same with a reader on the request: the callback must not be handed the body of the
    // redirect before the real one.
    HttpRequest req(url(srv.url(path)));
    std::string streamed;
    req.on_body = [&](std::string_view chunk) { streamed += chunk; return true; };
    auto s = c->send(std::move(req));
    ASSERT_TRUE(s) << s.error().describe();
    EXPECT_EQ(streamed, "final");
    EXPECT_EQ(s->body_bytes, 5u);
  }
  // A redirect this client does not follow is an answer like any other: its body is kept.
  auto none = client(config([](HttpClientConfig& c) { c.redirects = RedirectPolicy::none(); }))->get(url(srv.url("/small")));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "<a href=/final>movido</a>");
}

TEST(HttpClient, ReadsChunkedAndSlowBodiesAndStreamsThemOnRequest) {
  HttpServer srv;
  std::string text;
  // The numbers 0 to 2999 with their commas make 13890 bytes, sent as 14 pieces of up to 997. The
  // pieces cut through numbers, and since no stretch repeats, a lost, doubled or swapped piece
  // changes the text.
  for (int i = 0; i < 3000; ++i) text += std::to_string(i) + ",";
  srv.route("/slow", [&](const SeenRequest&) {
    auto r = Reply::ok(text);
    r.chunked = true;
    r.piece = 997;
    r.piece_delay = milliseconds(2);
    return r;
  });
  auto c = client({});
  auto r = c->get(url(srv.url("/slow")));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->body, text);

  HttpRequest req(url(srv.url("/slow")));
  std::string streamed;
  req.on_body = [&](std::string_view chunk) { streamed += chunk; return true; };
  req.body_cap = 10;  // a streamed body is not kept, so its cap does not apply
  auto s = c->send(std::move(req));
  ASSERT_TRUE(s) << s.error().describe();
  EXPECT_EQ(streamed, text);
  EXPECT_TRUE(s->body.empty());
  // The size is counted even though the body was handed to the callback and not kept.
  EXPECT_EQ(s->body_bytes, text.size());
}

TEST(HttpClient, StreamsABodyAsTheServerProducesIt) {
  HttpServer srv;
  srv.route("/eventos", [](const SeenRequest&) {
    Reply r;
    r.headers = {{"Content-Type", "multipart/mixed; boundary=b"}};
    // The handler returns once a write or a pause fails, so it ends soon after the client leaves
    // instead of running through its thousand events.
    r.stream = [](test::StreamWriter& w) {
      for (int i = 0; i < 1000; ++i)
        if (!w.write("--b\r\nevento " + std::to_string(i) + "\r\n") || !w.pause(milliseconds(1))) return;
    };
    return r;
  });
  auto c = client({});
  std::string seen;
  HttpRequest req(url(srv.url("/eventos")));
  // The reader may stop a stream that would go on: here once the third event is in.
  req.on_body = [&](std::string_view chunk) {
    seen += chunk;
    // Returning false ends the exchange. The search covers everything received so far because a
    // chunk may end in the middle of an event, and the line break after the 2 shows that the event
    // is complete.
    return seen.find("evento 2\r\n") == std::string::npos;
  };
  auto r = c->send(std::move(req));
  ASSERT_FALSE(r);
  // Stopping from the callback is reported as a failure of the body, so the caller gets no
  // response object and has to keep what it needs from the chunks, as seen does here.
  EXPECT_EQ(r.error().kind, HttpErrorKind::Body);
  // Only the beginning is compared, since the last chunk may already hold later events. That event
  // 999 is missing shows the stream was cut and not read to its end.
  EXPECT_TRUE(seen.starts_with("--b\r\nevento 0\r\n--b\r\nevento 1\r\n--b\r\nevento 2\r\n")) << seen;
  EXPECT_EQ(seen.find("evento 999"), std::string::npos);
}

TEST(HttpClient, AStopEndsTheExchangeWhileItWaitsForTheHeadOrReadsTheBody) {
  HttpServer srv;
  srv.route("/lento", [](const SeenRequest&) {
    Reply r = Reply::ok("tarde");
    // A minute before the head, so a stop that comes now finds the client still waiting for the
    // status line.
    r.delay = std::chrono::seconds(60);
    return r;
  });
  srv.route("/sem-fim", [](const SeenRequest&) {
    Reply r;
    r.chunked = true;
    r.stream = [](test::StreamWriter& w) {
      // The body goes on until a write or a pause fails, which happens when the client drops the
      // connection. The server's handler ends that way too.
      while (w.write("x") && w.pause(milliseconds(20))) {
      }
    };
    return r;
  });
  auto c = client({});
  for (const char* caminho : {"/lento", "/sem-fim"}) {
    const size_t antes = srv.request_count();
    std::stop_source parar;
    HttpRequest req(url(srv.url(caminho)), "PUT");
    req.body = "corpo";
    req.on_body = [](std::string_view) { return true; };
    req.stop = parar.get_token();
    // send blocks its caller, so it runs on another thread while this one asks for the stop. The
    // request is moved away, but its token stays tied to parar.
    auto envio = std::async(std::launch::async, [&] { return c->send(std::move(req)); });
    // The stop must wait until the server has the request. Earlier, it would test the case at the
    // end of this test, a request stopped before it connects.
    ASSERT_TRUE(test::wait_until([&] { return srv.request_count() > antes; })) << caminho;
    parar.request_stop();
    // A watchdog, not a time limit: without the stop the exchange would last a minute or for ever.
    ASSERT_EQ(envio.wait_for(std::chrono::seconds(10)), std::future_status::ready) << caminho;
    auto r = envio.get();
    ASSERT_FALSE(r) << caminho;
    // stopped tells an exchange that was ended on purpose from one that failed, and the cause
    // carries the same fixed text in both phases.
    EXPECT_TRUE(r.error().stopped) << caminho;
    EXPECT_EQ(r.error().cause, kStopped) << caminho;
  }
  // A request stopped before it is sent never connects.
  const size_t conexoes = srv.connection_count();
  std::stop_source parado;
  parado.request_stop();
  HttpRequest req(url(srv.url("/lento")));
  req.stop = parado.get_token();
  auto r = c->send(std::move(req));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().stopped);
  // The connection count has not moved, so a token that is already stopped is looked at before
  // connecting.
  EXPECT_EQ(srv.connection_count(), conexoes);
}

TEST(HttpClient, AnswersStandardReasonsAndDecodesTextLossily) {
  HttpServer srv;
  srv.route("/", [](const SeenRequest&) {
    auto r = Reply::status_only(404, std::string("caf\xE9 \xFF!", 7));
    r.reason = "Nada Aqui";
    return r;
  });
  auto r = client({})->get(url(srv.url("/")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // The server's own phrase "Nada Aqui" is ignored. The reason comes from the status code, so
  // texts built from it do not depend on what a server chooses to write.
  EXPECT_EQ(r->reason, "Not Found");
  // E9 and FF are not valid UTF-8 here, and each becomes U+FFFD, the three bytes EF BF BD. The
  // body itself is untouched: body_bytes still counts the seven bytes received.
  EXPECT_EQ(r->text(), "caf\xEF\xBF\xBD \xEF\xBF\xBD!");
  EXPECT_EQ(r->body_bytes, 7u);
}

TEST(HttpClient, SendsBodiesHeadersAndTurnsPostIntoGetOn303) {
  HttpServer srv;
  srv.route("/form", [](const SeenRequest&) { return Reply::redirect(303, "/done"); });
  srv.route("/done", [](const SeenRequest& q) { return Reply::ok(q.method); });
  srv.route("/put", [](const SeenRequest& q) { return Reply::ok(q.method + ":" + q.body); });
  auto c = client(config([](HttpClientConfig& c) {
    c.user_agent = "Agente/1";
    c.default_headers = {{"Accept", "*/*"}, {"X-Padrao", "1"}};
  }));

  HttpRequest post(url(srv.url("/form")), "POST");
  post.body = "a=1";
  // X-Padrao is also one of the defaults. The request's value 2 must replace the default 1 instead
  // of being sent beside it.
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Padrao", "2"}};
  auto r = c->send(std::move(post));
  ASSERT_TRUE(r) << r.error().describe();
  // /done answers with the method it was called with, so this shows that the 303 turned the POST
  // into a GET.
  EXPECT_EQ(r->body, "GET");
  auto seen = srv.requests();
  EXPECT_EQ(seen[0].body, "a=1");
  EXPECT_EQ(seen[0].header("user-agent"), "Agente/1");
  EXPECT_EQ(seen[0].header("x-padrao"), "2");
  EXPECT_EQ(seen[1].header("x-padrao"), "2");  // the request's own headers follow the redirect
  EXPECT_EQ(seen[1].header("content-type"), std::nullopt);  // but not those of the body it dropped
  // A request that does not set X-Padrao gets the default again, so the override above belonged to
  // that one request and did not change the client.
  auto plain = c->get(url(srv.url("/done")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(srv.requests().back().header("x-padrao"), "1");
  EXPECT_EQ(srv.requests().back().header("accept"), "*/*");

  HttpRequest put(url(srv.url("/put")), "PUT");
  std::string data(100000, 'z');
  size_t pos = 0;
  // The size is given up front because a reader cannot be measured before it is read.
  put.body_size = data.size();
  // Called repeatedly with room for max bytes, and it returns how many it wrote, down to 0 at the
  // end. The position and the data are captured by reference, so both have to live until send
  // returns.
  put.body_reader = [&](char* buf, size_t max) -> Result<size_t> {
    size_t n = std::min(max, data.size() - pos);
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  };
  auto p = c->send(std::move(put));
  ASSERT_TRUE(p) << p.error().describe();
  EXPECT_EQ(p->body, "PUT:" + data);

  HttpRequest bad(url(srv.url("/put")));
  // On the wire the line break would end this header and turn the rest of the value into a header
  // of its own. The request is refused while it is being built, before anything is sent.
  bad.headers = {{"X-Injected", "a\r\nHost: evil"}};
  auto b = c->send(std::move(bad));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "builder error");
}

TEST(HttpClient, SpeaksTlsToATestCaOverIpv4AndIpv6) {
  for (bool v6 : {false, true}) {
    HttpServer::Options o;
    o.tls = true;
    o.ipv6 = v6;
    HttpServer srv(o);
    srv.route("/", [](const SeenRequest& q) { return Reply::ok(q.tls ? "tls" : "plain"); });
    // The test's CA is unknown to the system, so the client has to be given its file for the
    // certificate to be accepted.
    auto trusted = client(config([&](HttpClientConfig& c) { c.ca_file = srv.ca_file(); }))->get(url(srv.url("/")));
    ASSERT_TRUE(trusted) << trusted.error().describe();
    EXPECT_EQ(trusted->body, "tls");
    test::TempDir dir;
    // A valid CA that did not sign this server's certificate. The handshake has to fail although a
    // CA file is set, and the text is the same as for any other request that could not be sent.
    auto stranger = test::TestCertificates::make(dir.path());
    auto untrusted = client(config([&](HttpClientConfig& c) { c.ca_file = stranger.ca_file.string(); }))->get(url(srv.url("/")));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().text(), "error sending request for url (" + srv.url("/") + ")");
  }
}

TEST(HttpClient, ReportsConnectionAndBodyFailuresInTheClientsWords) {
  HttpServer srv;
  srv.route("/hang-up", [](const SeenRequest&) { Reply r; r.hang_up = true; return r; });
  srv.route("/short", [](const SeenRequest&) {
    auto r = Reply::ok("only this");
    // The server announces 100 bytes and sends the 9 of "only this". The client must report the
    // shortfall as an error and not return the short body as if it were complete.
    r.declared_length = 100;
    return r;
  });
  auto c = client({});
  auto h = c->get(url(srv.url("/hang-up")));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "error sending request for url (" + srv.url("/hang-up") + ")");
  auto s = c->get(url(srv.url("/short")));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "request or response body error");
  // With the server stopped the client has nothing to connect to, which is a Request error like
  // the hang-up, not a Body error like the short answer.
  srv.stop();
  auto gone = c->get(url(srv.url("/x")));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, HttpErrorKind::Request);
}

TEST(HttpClient, SpeaksTheSameUnderACommaDecimalLocale) {
  test::DesktopNumericLocale comma;
  // If the comma locale could not be installed, the checks below would pass without testing
  // anything, so the test stops here instead.
  ASSERT_EQ(comma.problem(), "");
  HttpServer srv;
  srv.route("/a", [](const SeenRequest&) { return Reply::redirect(302, "/b?q=0.5"); });
  srv.route("/b", [](const SeenRequest& q) { return Reply::ok(q.target, "application/json"); });
  // A fractional number of seconds, 2.5, is the kind of value that a locale with a decimal comma
  // would write or read wrongly.
  auto r = client(config([](HttpClientConfig& c) { c.timeout = milliseconds(2500); }))->get(url(srv.url("/a")));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/b?q=0.5");
  // Eight is the length of "/b?q=0.5", the target that the server sends back as the body.
  EXPECT_EQ(r->header("content-length"), "8");
  EXPECT_EQ(r->url.href(), srv.url("/b?q=0.5"));
  EXPECT_EQ(url("http://0x7f.0.0.1:8080/x").href(), "http://127.0.0.1:8080/x");
}

TEST(ClientCell, BuildsOnceAndKeepsAFailure) {
  ClientCell ok;
  // The counter is shared by both builders below, so the totals show which calls ran a builder.
  int builds = 0;
  auto build = [&]() -> Result<std::shared_ptr<HttpClient>> {
    ++builds;
    auto r = HttpClient::build({});
    if (!r) return fail(r.error().text());
    return *r;
  };
  auto a = ok.get(build), b = ok.get(build);
  ASSERT_TRUE(a && b);
  // The same pointer and not just an equal client: the second get returns the first result and
  // does not run the builder, so the count stays at 1.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(builds, 1);

  ClientCell broken;
  auto failing = [&]() -> Result<std::shared_ptr<HttpClient>> { ++builds; return fail("builder error"); };
  EXPECT_EQ(broken.get(failing).error(), "builder error");
  // A failure is kept like a success. This builder would work, but the cell answers with the first
  // error and does not call it, so the count ends at 2: one good build and one failed one.
  EXPECT_EQ(broken.get(build).error(), "builder error");
  EXPECT_EQ(builds, 2);
}

}  // namespace
}  // namespace zeva::net
