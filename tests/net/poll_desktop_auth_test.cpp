// Desktop sign-in polling against a loopback stand-in for the CRM's web service.
#include "app/poll_desktop_auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "peers/http_server/http_server.hpp"

namespace zeva::app {
namespace {

using test::HttpServer;
using test::Reply;
using test::SeenRequest;

config::FrontendAddress frontend(const std::string& text) { return {text, true}; }

// The program's builder, with a shorter time limit where a test waits for it.
net::ClientCell::Builder builder(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                 std::atomic<int>* builds = nullptr) {
  return [=]() -> Result<std::shared_ptr<net::HttpClient>> {
    if (builds) ++*builds;
    auto c = config_do_poll_auth();
    if (timeout) c.timeout = timeout;
    auto r = net::HttpClient::build(std::move(c));
    if (!r) return fail(r.error().text());
    return std::move(r).value();
  };
}

TEST(PollDesktopAuth, AcceptsOnlyShortAsciiIdentifiers) {
  EXPECT_TRUE(request_id_valido(std::string(128, 'a')));
  EXPECT_TRUE(request_id_valido("Abc-123_xyz"));
  for (std::string bad : {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a b"),
                          std::string("a%20"), std::string("a/b"), std::string("ma\xC3\xA7\xC3\xA3"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(request_id_valido(bad)) << bad;
    net::ClientCell cell;
    auto r = poll_desktop_auth(bad, frontend("http://127.0.0.1:9/"), cell, builder());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "requestId invalido");
  }
}

TEST(PollDesktopAuth, RefusesAFrontendThatIsNotAnAddress) {
  net::ClientCell cell;
  for (auto f : {config::FrontendAddress{"dist", false}, config::FrontendAddress{"http://", true}}) {
    auto r = poll_desktop_auth("abc", f, cell, builder());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "frontendDist nao e URL — poll_desktop_auth so fala com o host do app");
  }
}

TEST(PollDesktopAuth, AsksTheConfiguredHostAndHandsBackAnyBodyAsText) {
  HttpServer srv;
  int status = 200;
  std::string body = "{\"estado\":\"pendente\"}";
  srv.route("/api/auth/desktop-poll", [&](const SeenRequest&) { return Reply::status_only(status, body); });
  net::ClientCell cell;
  auto poll = [&](const std::string& id) { return poll_desktop_auth(id, frontend(srv.url("///")), cell, builder()); };

  auto ok = poll("Abc-123_xyz");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, body);
  auto seen = srv.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/api/auth/desktop-poll?requestId=Abc-123_xyz");
  EXPECT_EQ(seen.header("accept"), "*/*");
  EXPECT_EQ(seen.header("user-agent"), std::nullopt);
  EXPECT_EQ(seen.header("cookie"), std::nullopt);

  // The status is not looked at.
  for (int s : {404, 500}) {
    status = s;
    body = "pagina " + std::to_string(s);
    EXPECT_EQ(poll("x").value_or("<error>"), body);
  }
  body.clear();
  EXPECT_EQ(poll("x").value_or("<error>"), "");
  body = std::string("ok\xFF\xFE!", 5);
  EXPECT_EQ(poll("x").value_or("<error>"), "ok\xEF\xBF\xBD\xEF\xBF\xBD!");
}

TEST(PollDesktopAuth, AnswersTheClientsTextsNamingTheRequestAddress) {
  HttpServer srv;
  srv.route("/api/auth/desktop-poll", [](const SeenRequest& q) {
    if (q.target.ends_with("=lento")) {
      Reply r = Reply::ok("tarde");
      r.delay = std::chrono::milliseconds(500);
      return r;
    }
    if (q.target.ends_with("=laco")) return Reply::redirect(302, q.target);
    return Reply::ok(std::string(kPollBodyCap + 1, 'x'));
  });
  net::ClientCell cell;
  auto b = builder(std::chrono::milliseconds(150));
  auto slow = poll_desktop_auth("lento", frontend(srv.url("/")), cell, b);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "error sending request for url (" + srv.url("/api/auth/desktop-poll?requestId=lento") + ")");
  auto loop = poll_desktop_auth("laco", frontend(srv.url("/")), cell, b);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "error following redirect for url (" + srv.url("/api/auth/desktop-poll?requestId=laco") + ")");
  EXPECT_EQ(srv.request_count(), 1u + 11u);
  // A client of its own with a generous limit: under load, reading the oversized body must not run into
  // the 150 ms limit of the client above.
  net::ClientCell big_cell;
  auto huge = poll_desktop_auth("grande", frontend(srv.url("/")), big_cell, builder(std::chrono::seconds(30)));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "request or response body error");

  srv.stop();
  auto gone = poll_desktop_auth("x", frontend(srv.url("/")), cell, b);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "error sending request for url (" + srv.url("/api/auth/desktop-poll?requestId=x") + ")");
}

TEST(PollDesktopAuth, AFailedClientBuildIsKeptAndNothingIsSent) {
  HttpServer srv;
  net::ClientCell cell;
  int attempts = 0;
  net::ClientCell::Builder broken = [&]() -> Result<std::shared_ptr<net::HttpClient>> {
    ++attempts;
    return fail("builder error");
  };
  for (int i = 0; i < 3; ++i) {
    auto r = poll_desktop_auth("abc", frontend(srv.url("/")), cell, i == 0 ? broken : builder());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "builder error");
  }
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(srv.connection_count(), 0u);
}

TEST(PollDesktopAuth, ConcurrentFirstCallsBuildOneClient) {
  HttpServer srv;
  srv.route("/api/auth/desktop-poll", [](const SeenRequest&) { return Reply::ok("{}"); });
  net::ClientCell cell;
  std::atomic<int> builds{0}, answers{0};
  auto b = builder(std::nullopt, &builds);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (poll_desktop_auth("abc", frontend(srv.url("/")), cell, b)) ++answers;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(answers.load(), 8);
}

}  // namespace
}  // namespace zeva::app
