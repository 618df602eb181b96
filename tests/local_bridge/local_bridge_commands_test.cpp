// The three bridge commands as the page calls them through the real program.
#include <gtest/gtest.h>

#include "app/running_app.hpp"
#include "local_bridge/api_local.hpp"
#include "peers/http_server/http_server.hpp"

namespace zeva::local_bridge {
namespace {

using test::HttpServer;
using test::Reply;
using test::ScopedEnv;
using test::SeenRequest;

TEST(LocalBridgeCommands, ThePageReachesTheServiceWithItsArguments) {
  HttpServer srv;
  srv.route("/saude", [](const SeenRequest&) { return Reply::ok(""); });
  srv.route("/pane", [](const SeenRequest&) { return Reply::ok(R"({"pane":"p1"})"); });
  // The service echoes the body it received, so the result of the send command shows exactly what
  // the program wrote to the wire.
  srv.route("/enviar", [](const SeenRequest& q) { return Reply::ok(q.body, "application/json"); });
  test::TempDir dir;
  test::write_file(dir / "token", "tk");
  // Both variables are in place before the program starts and stay until after it is gone, since
  // app is declared later and destroyed first.
  ScopedEnv port(std::string(kVariavelDaPorta), std::to_string(srv.port()));
  ScopedEnv token(std::string(kVariavelDoToken), (dir / "token").string());

  test::RunningApp app;
  ASSERT_TRUE(app.started());
  app.rt().play_navigation("main", test::production_page("/chat"));
  auto call = [&](const std::string& cmd, Json args) { return app.call("main", cmd, std::move(args)); };

  auto saude = call("zeva_local_saude", Json::object());
  ASSERT_FALSE(saude.is_error()) << saude.error;
  EXPECT_EQ(saude.json["disponivel"], true);
  EXPECT_TRUE(saude.json["detalhe"].is_null());

  auto pane = call("zeva_local_pane", {{"front", "f"}});
  ASSERT_FALSE(pane.is_error()) << pane.error;
  EXPECT_EQ(pane.json, "p1");

  // An attachment may come as an object (extra keys ignored) or as a pair.
  Json args = {{"orgId", 1},  {"chatId", -2}, {"userId", "u"}, {"front", "f"}, {"texto", "t"},
               {"anexos", Json::array({Json{{"nome", "a"}, {"base64", "QQ=="}, {"tamanho", 1}}, Json::array({"b", "Qg=="})})}};
  // Both forms of attachment come out as the same object. The pair is read by position, name and
  // then base64, and the extra "tamanho" does not reach the service.
  auto enviado = call("zeva_local_enviar", args);
  ASSERT_FALSE(enviado.is_error()) << enviado.error;
  EXPECT_EQ(enviado.json.dump(),
            R"({"front":"f","texto":"t","anexos":[{"nome":"a","base64":"QQ=="},{"nome":"b","base64":"Qg=="}]})");

  // Each row replaces one key of arguments that are otherwise valid, so the error must name that
  // key. A pair needs exactly two elements, with different texts for too few and too many, and 1.5
  // is refused rather than rounded to an integer.
  struct {
    std::string key;
    Json value;
    std::string error;
  } ruins[] = {
      {"anexos", Json::array({Json{{"nome", "a"}}}), "missing field `base64`"},
      {"anexos", Json::array({Json::array({"a"})}), "invalid length 1, expected struct AnexoLocal with 2 elements"},
      {"anexos", Json::array({Json::array({"a", "b", "c"})}), "invalid length 3, expected fewer elements in array"},
      {"orgId", 1.5, "invalid type: floating point `1.5`, expected i64"},
  };
  const size_t antes = srv.request_count();
  for (const auto& r : ruins) {
    Json a = args;
    a[r.key] = r.value;
    auto resp = call("zeva_local_enviar", a);
    EXPECT_EQ(resp.error, "invalid args `" + r.key + "` for command `zeva_local_enviar`: " + r.error);
  }
  // Bad arguments are refused while they are being read, so none of these four calls may reach the
  // service.
  EXPECT_EQ(srv.request_count(), antes);
}

}  // namespace
}  // namespace zeva::local_bridge
