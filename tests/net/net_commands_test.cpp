// The two commands as the page reaches them: access check, dispatcher, argument reading, and the
// production guard behind them. Nothing here leaves the process: every address is refused before
// any lookup or connection.
#include <gtest/gtest.h>

#include "app/net_commands.hpp"
#include "app/running_app.hpp"

namespace zeva {
namespace {

using shell::IpcAnswer;

std::string err(const IpcAnswer& a) { return a.is_error() ? a.error : "<not an error: " + json_dump(a.json) + ">"; }

struct NetCommands : ::testing::Test {
  void SetUp() override {
    test::RunningApp::Setup s;
    s.extra = [](shell::CommandRegistry& reg) {
      if (!reg.has_body("poll_desktop_auth")) app::register_net_commands(reg);
    };
    app_ = std::make_unique<test::RunningApp>(s);
    ASSERT_TRUE(app_->started());
    app_->rt().play_navigation("main", test::production_page("/inbox"));
  }
  IpcAnswer call(const std::string& cmd, Json args) { return app_->call("main", cmd, std::move(args)); }
  std::unique_ptr<test::RunningApp> app_;
};

TEST_F(NetCommands, PollReadsItsIdAndChecksItBeforeAnyRequest) {
  EXPECT_EQ(err(call("poll_desktop_auth", Json::object())),
            "invalid args `requestId` for command `poll_desktop_auth`: command poll_desktop_auth missing required key "
            "requestId");
  EXPECT_EQ(err(call("poll_desktop_auth", {{"request_id", "abc"}})),
            "invalid args `requestId` for command `poll_desktop_auth`: command poll_desktop_auth missing required key "
            "requestId");
  EXPECT_EQ(err(call("poll_desktop_auth", {{"requestId", "a.b"}})), "requestId invalido");
  EXPECT_EQ(err(call("poll_desktop_auth", {{"requestId", std::string(129, 'a')}})), "requestId invalido");
}

TEST_F(NetCommands, FetchRunsTheProductionGuard) {
  EXPECT_EQ(err(call("fetch_url_via_residential", Json::object())),
            "invalid args `url` for command `fetch_url_via_residential`: command fetch_url_via_residential missing "
            "required key url");
  EXPECT_TRUE(err(call("fetch_url_via_residential", {{"url", "https://a.example/"}, {"timeoutMs", -1}}))
                  .starts_with("invalid args `timeoutMs` for command `fetch_url_via_residential`: "));
  EXPECT_EQ(err(call("fetch_url_via_residential", {{"url", "ftp://a.example/"}})), "Apenas http(s) permitido");
  EXPECT_EQ(err(call("fetch_url_via_residential", {{"url", "nada"}})), "URL invalida: relative URL without a base");
  EXPECT_EQ(err(call("fetch_url_via_residential", {{"url", "http://0x7f.1:8080/"}, {"timeoutMs", nullptr}})),
            "destino interno (127.0.0.1) nao permitido");
  EXPECT_EQ(err(call("fetch_url_via_residential", {{"url", "http://[::ffff:10.0.0.1]/"}})),
            "destino interno (::ffff:10.0.0.1) nao permitido");
  EXPECT_EQ(err(call("fetch_url_via_residential", {{"url", "https://Intranet.LocalHost./"}})),
            "destino local (localhost) nao permitido");
}

}  // namespace
}  // namespace zeva
