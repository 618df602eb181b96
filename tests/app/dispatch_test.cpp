// The page's road to a command body: access check, dispatcher, argument reading, answer shaping.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/invoke_dispatch.hpp"
#include "running_app.hpp"

namespace zeva {
namespace {

using shell::IpcAnswer;
using test::production_page;
using test::RunningApp;

std::string err(const IpcAnswer& a) { return a.is_error() ? a.error : "<not an error: " + json_dump(a.json) + ">"; }

// Stand-in bodies, put in place of the real ones, for commands whose subsystems are not part of this
// test: they read their arguments the way the real ones do and report what they saw. The phone
// commands' own bodies (celular_sms, celular_whatsapp_linhas) read their arguments for the argument
// tests.
struct Probe {
  std::atomic<int> ui_sync{-1}, ui_async{-1};
};

void register_stand_ins(shell::CommandRegistry& reg, std::shared_ptr<Probe> probe) {
  reg.replace("softfone_sobrepor", [probe](shell::CommandCall& c) -> shell::CommandResult {
    probe->ui_sync = c.app().on_ui_thread() ? 1 : 0;
    auto ativo = TRY(c.args().boolean("ativo"));
    auto frente = TRY(c.args().opt_bool("trazerParaFrente"));
    auto rotulo = TRY(c.args().opt_text("rotulo"));
    auto ttl = TRY(c.args().opt_u64("ttlMs"));
    return Json{{"ativo", ativo}, {"dados", frente.has_value() + rotulo.has_value() + ttl.has_value()}};
  });
  reg.replace("evaluate_in_scraper_window", [probe](shell::CommandCall& c) -> shell::CommandResult {
    probe->ui_async = c.app().on_ui_thread() ? 1 : 0;
    return Json{{"servicoApple", false}, {"aparelhos", Json::array()}};
  });
  reg.replace("navigate_scraper_window", [](shell::CommandCall& c) -> shell::CommandResult {
    auto id = TRY(c.args().text("id"));
    if (id == "sem") return fail("Mensagem sem mídia no backup.");
    if (id == "texto") return JsonText{R"([{"guid":"g1","texto":"olá\n"},null])"};
    return shell::RawBytes{{0x00, 0xff, 0x7b, 0x22, 0x0a}};
  });
  // A sync command that answers at once while its channel keeps carrying messages after the answer
  // (as the live stream does); the real monitor_assinar and cftv_pc_ao_vivo are registered by the
  // program itself, so another sync command stands in.
  reg.replace("cftv_pc_descartar_gravacao", [](shell::CommandCall& c) -> shell::CommandResult {
    auto canal = TRY(c.channel("canal"));
    auto app = c.app();
    app.runtime().spawn([app, canal] {
      // Waits until the UI thread has finished the dispatch that answered the call.
      (void)app.run_on_ui_wait([] {});
      for (int i = 0; i < 20; ++i) canal.send(Json{{"amostra", i}});
    });
    return 7;
  });
  // Progress on the channel before the final answer.
  reg.replace("open_scraper_window", [](shell::CommandCall& c) -> shell::CommandResult {
    auto canal = TRY(c.channel("canal"));
    canal.send(Json{{"tipo", "etapa"}, {"etapa", "pastas"}});
    canal.send_raw(Bytes{1, 2, 3});
    canal.send(Json{{"tipo", "progresso"}, {"porcento", 100.0}, {"arquivos", 3}});
    return "00008030-001A";
  });
  reg.replace("close_scraper_window", [](shell::CommandCall&) -> shell::CommandResult { throw std::runtime_error("índice fora"); });
  reg.replace("list_scraper_windows", [](shell::CommandCall&) -> shell::CommandResult { throw std::logic_error("sync boom"); });
  // A granted command without a body in this run.
  reg.replace("inject_scraper_preload", {});
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = std::make_shared<Probe>();
    RunningApp::Setup s;
    auto probe = probe_;
    s.extra = [probe](shell::CommandRegistry& reg) { register_stand_ins(reg, probe); };
    app_ = std::make_unique<RunningApp>(s);
    ASSERT_TRUE(app_->started());
    app_->rt().play_navigation("main", production_page("/inbox"));
  }
  IpcAnswer call(const std::string& cmd, Json args = Json::object()) { return app_->call("main", cmd, std::move(args)); }

  std::shared_ptr<Probe> probe_;
  std::unique_ptr<RunningApp> app_;
};

TEST_F(DispatchTest, OwnCommandFromMainOnProductionOriginReachesItsBody) {
  auto a = call("get_app_version");
  ASSERT_FALSE(a.is_error()) << a.error;
  EXPECT_EQ(a.json, "1.0.52124");
  // A query string or a fragment changes nothing.
  app_->rt().play_navigation("main", production_page("/chat?x=1#y"));
  EXPECT_EQ(call("get_app_version").json, "1.0.52124");
}

TEST_F(DispatchTest, TheSameCallFromAnotherWindowOrOriginIsRefused) {
  config::WindowConfig other;
  other.label = "mainx";
  ASSERT_TRUE(app_->app().create_window(other));
  app_->rt().play_navigation("mainx", production_page("/"));
  EXPECT_EQ(err(app_->call("mainx", "get_app_version")), "Command get_app_version not allowed by ACL");

  config::WindowConfig scraper;
  scraper.label = "scraper_vagas";
  ASSERT_TRUE(app_->app().create_window(scraper));
  app_->rt().play_navigation("scraper_vagas", production_page("/"));
  EXPECT_EQ(err(app_->call("scraper_vagas", "get_app_version")), "Command get_app_version not allowed by ACL");

  for (const std::string& url : std::vector<std::string>{"https://outro.example/", "about:blank",
                                                         "http://" + production_page("/").substr(8)}) {
    app_->rt().play_navigation("main", url);
    EXPECT_EQ(err(call("get_app_version")), "Command get_app_version not allowed by ACL") << url;
  }
}

TEST_F(DispatchTest, UnknownAndWronglyCasedNamesAreRefusedByTheCheckAndNotFoundByTheDispatcher) {
  // End to end, no grant names them: the check answers first.
  for (std::string name : {"nao_existe", "Get_App_Version", "get_app_version ", "get_app_versio", "get_app_version_x"})
    EXPECT_EQ(err(call(name)), "Command " + name + " not allowed by ACL");
  // A granted command that this build has no body for is not found.
  EXPECT_EQ(err(call("inject_scraper_preload", {{"udid", "ab"}})), "Command inject_scraper_preload not found");
  // The logging module is registered but nothing of it is granted.
  EXPECT_EQ(err(call("plugin:log|log")), "Command plugin:log|log not allowed by ACL");

  // The dispatcher on its own: exact, case-sensitive names; others are not handled.
  auto reg = app::make_command_registry();
  reg->replace("inject_scraper_preload", {});
  for (std::string name : {"Get_App_Version", "get_app_version ", "GET_APP_VERSION", "inject_scraper_preload"}) {
    shell::IncomingCall c;
    c.command = name;
    c.body = InvokeBody::from_json(Json::object());
    bool answered = false;
    c.responder = shell::Responder([&](IpcAnswer) { answered = true; });
    EXPECT_FALSE(app::invoke_dispatch(*reg, app_->app(), c)) << name;
    c.responder.abandon();
    EXPECT_FALSE(answered);
  }
}

TEST_F(DispatchTest, ArgumentErrorsComeOutExact) {
  EXPECT_EQ(err(call("celular_sms")),
            "invalid args `udid` for command `celular_sms`: command celular_sms missing required key udid");
  EXPECT_FALSE(std::filesystem::exists(app_->paths().roaming / "celular"));
  // Keys are camelCase; a snake_case key counts as absent.
  EXPECT_EQ(err(call("celular_whatsapp_linhas", {{"udid", "ab"}, {"qual", "pessoal"}, {"depois_de", 1}, {"limite", 5}})),
            "invalid args `depoisDe` for command `celular_whatsapp_linhas`: command celular_whatsapp_linhas missing "
            "required key depoisDe");
  // Both udid and limite missing: the first value read is named.
  EXPECT_EQ(err(call("celular_whatsapp_linhas", {{"qual", "pessoal"}, {"depoisDe", 0}})),
            "invalid args `udid` for command `celular_whatsapp_linhas`: command celular_whatsapp_linhas missing "
            "required key udid");
  for (Json bad : {Json(-1), Json(2.5), Json("5"), Json(4294967296LL)}) {
    auto e = err(call("celular_whatsapp_linhas", {{"udid", "ab"}, {"qual", "pessoal"}, {"depoisDe", 0}, {"limite", bad}}));
    EXPECT_EQ(e.rfind("invalid args `limite` for command `celular_whatsapp_linhas`: ", 0), 0u) << e;
  }
  // Optional values: absent or null run the body with none given; a wrong type fails.
  auto ok = call("softfone_sobrepor", {{"ativo", true}, {"trazerParaFrente", nullptr}, {"rotulo", nullptr}});
  ASSERT_FALSE(ok.is_error()) << ok.error;
  EXPECT_EQ(ok.json["dados"], 0);
  EXPECT_EQ(err(call("softfone_sobrepor", {{"trazerParaFrente", true}})),
            "invalid args `ativo` for command `softfone_sobrepor`: command softfone_sobrepor missing required key ativo");
  EXPECT_EQ(err(call("softfone_sobrepor", {{"ativo", true}, {"rotulo", 3}})).rfind("invalid args `rotulo` for command `softfone_sobrepor`: ", 0), 0u);
  // Arguments that are not an object, and a bytes payload.
  EXPECT_EQ(err(call("celular_sms", Json::array({"ab"}))),
            "invalid args `udid` for command `celular_sms`: command celular_sms missing required key udid");
  auto bytes = app_->rt().invoke("main", "celular_sms", InvokeBody::from_bytes({1, 2}));
  ASSERT_EQ(bytes.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(err(bytes.get()),
            "invalid args `udid` for command `celular_sms`: command celular_sms expected a value for key udid but the "
            "IPC call used a bytes payload");
  // A channel argument of the wrong form, and one that is not a text.
  EXPECT_EQ(err(call("monitor_assinar", {{"canal", "__CANAL__:1"}, {"intervaloMs", 1000}, {"detalhe", false}})),
            "invalid channel value `__CANAL__:1`, expected a string in the `__CHANNEL__:ID` format");
  EXPECT_EQ(err(call("monitor_assinar", {{"canal", 5}, {"intervaloMs", 1000}})).rfind("invalid args `canal` for command `monitor_assinar`: ", 0), 0u);
}

TEST_F(DispatchTest, SyncCommandsRunOnTheUiThreadAndAsyncOnesDoNot) {
  ASSERT_FALSE(call("softfone_sobrepor", {{"ativo", false}}).is_error());
  ASSERT_FALSE(call("evaluate_in_scraper_window").is_error());
  EXPECT_EQ(probe_->ui_sync.load(), 1);
  EXPECT_EQ(probe_->ui_async.load(), 0);
}

TEST_F(DispatchTest, ChannelMessagesArriveInOrderAfterTheCallsOwnAnswer) {
  auto a = call("cftv_pc_descartar_gravacao", {{"canal", "__CHANNEL__:9"}});
  ASSERT_FALSE(a.is_error()) << a.error;
  EXPECT_EQ(a.json, 7);
  // The answer, 20 samples, then the end of the channel once the body's task dropped it.
  ASSERT_TRUE(app_->rt().wait_deliveries("main", 22));
  auto got = app_->rt().deliveries("main");
  ASSERT_EQ(got.size(), 22u);
  ASSERT_TRUE(std::holds_alternative<shell::HeadlessRuntime::Answer>(got[0]));
  for (int i = 0; i < 20; ++i) {
    const auto* m = std::get_if<shell::ChannelMessage>(&got[1 + i]);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->channel, 9u);
    EXPECT_EQ(m->index, static_cast<uint64_t>(i));
    EXPECT_EQ(m->json["amostra"], i);
  }
  const auto* end = std::get_if<shell::ChannelEnd>(&got[21]);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->count, 20u);
}

TEST_F(DispatchTest, ProgressMessagesComeBeforeTheFinalAnswerAndRawOnesStayBytes) {
  auto a = call("open_scraper_window", {{"canal", "__CHANNEL__:3"}});
  ASSERT_FALSE(a.is_error()) << a.error;
  EXPECT_EQ(a.json, "00008030-001A");
  ASSERT_TRUE(app_->rt().wait_deliveries("main", 5));
  auto got = app_->rt().deliveries("main");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::get<shell::ChannelMessage>(got[0]).json["etapa"], "pastas");
  const auto& raw = std::get<shell::ChannelMessage>(got[1]);
  EXPECT_TRUE(raw.is_raw);
  EXPECT_EQ(raw.raw, (Bytes{1, 2, 3}));
  EXPECT_EQ(std::get<shell::ChannelMessage>(got[2]).index, 2u);
  // The task held the channel until its body returned: the end, then the answer.
  EXPECT_TRUE(std::holds_alternative<shell::ChannelEnd>(got[3]));
  EXPECT_TRUE(std::holds_alternative<shell::HeadlessRuntime::Answer>(got[4]));
}

TEST_F(DispatchTest, ARawAnswerStaysBytesAndItsFailureIsAnOrdinaryError) {
  auto a = call("navigate_scraper_window", {{"udid", "ab"}, {"qual", "pessoal"}, {"id", "m1"}});
  ASSERT_EQ(a.kind, IpcAnswer::Kind::Raw);
  EXPECT_EQ(a.raw, (Bytes{0x00, 0xff, 0x7b, 0x22, 0x0a}));
  // An answer written as text stays that text, never parsed on its way.
  a = call("navigate_scraper_window", {{"udid", "ab"}, {"qual", "pessoal"}, {"id", "texto"}});
  ASSERT_EQ(a.kind, IpcAnswer::Kind::JsonText);
  EXPECT_EQ(a.text, R"([{"guid":"g1","texto":"olá\n"},null])");
  EXPECT_EQ(err(call("navigate_scraper_window", {{"udid", "ab"}, {"qual", "pessoal"}, {"id", "sem"}})),
            "Mensagem sem mídia no backup.");
}

TEST_F(DispatchTest, ABodyThatThrowsIsAnsweredWithAnErrorAndTheProgramKeepsRunning) {
  EXPECT_EQ(err(call("close_scraper_window", {{"udid", "ab"}})), "command close_scraper_window panicked: índice fora");
  EXPECT_EQ(err(call("list_scraper_windows")), "command list_scraper_windows panicked: sync boom");
  EXPECT_EQ(call("get_app_version").json, "1.0.52124");
}

TEST_F(DispatchTest, ACallWithAWrongInvokeKeyIsDroppedWithoutAnAnswer) {
  testing::internal::CaptureStderr();
  auto f = app_->rt().invoke("main", "get_app_version", InvokeBody::from_json(Json::object()), std::string("wrong"));
  // The next call is handled after the dropped one.
  EXPECT_EQ(call("get_app_version").json, "1.0.52124");
  auto said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("invoke key did not match"), std::string::npos);
  EXPECT_EQ(said.find(app_->rt().invoke_key_seen()), std::string::npos);  // the key is never printed
  // No answer was ever given: the page's side of the call just ends without a value.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_THROW(f.get(), std::future_error);
  EXPECT_EQ(app_->rt().deliveries("main").size(), 1u);
}

TEST_F(DispatchTest, AppInformationCommands) {
  auto v = call("get_app_version", {{"extra", 1}});
  auto p = call("get_platform_info", {{"qualquer", "coisa"}});
  ASSERT_FALSE(p.is_error());
  EXPECT_EQ(json_dump(p.json), json_dump(call("get_platform_info").json));
  std::vector<std::string> keys;
  for (auto it = p.json.begin(); it != p.json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "os", "platform", "runtime", "version"}));
  EXPECT_EQ(p.json["version"], v.json);
  EXPECT_EQ(p.json["os"], "linux");
  EXPECT_EQ(p.json["platform"], p.json["os"]);
  EXPECT_EQ(p.json["arch"], std::string(build::kArch));
  EXPECT_EQ(p.json["runtime"], "zeva-shell-1");
}

TEST(CommandTable, HoldsTheSixtyThreeOwnCommandsWithTheirKinds) {
  auto t = app::command_table();
  ASSERT_EQ(t.size(), 63u);
  std::vector<std::string> names, sync;
  for (const auto& s : t) {
    names.emplace_back(s.name);
    if (s.kind == shell::CommandKind::Sync) sync.emplace_back(s.name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> granted(config::own_command_names().begin(), config::own_command_names().end());
  EXPECT_EQ(names, granted);
  std::sort(sync.begin(), sync.end());
  EXPECT_EQ(sync, (std::vector<std::string>{"cftv_pc_ao_vivo", "cftv_pc_descartar_gravacao", "cftv_pc_gravar",
                                            "cftv_pc_gravar_nuvem", "cftv_pc_hls", "cftv_pc_identidade",
                                            "cftv_pc_ouvir_movimento", "cftv_pc_parar", "cftv_pc_parar_movimento",
                                            "get_app_version", "get_platform_info", "list_scraper_windows",
                                            "monitor_assinar", "monitor_cancelar", "monitor_governador",
                                            "monitor_prioridade", "softfone_sobrepor", "video_pesado_encerrar"}));
}

}  // namespace
}  // namespace zeva
