// The job-board windows on the headless runtime: the rules as tables, then the commands as the CRM
// page calls them, the windows' own popups, navigations and page events, and what their pages may call.
#include "scraper/scraper_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "net/fake_resolver.hpp"
#include "shell/headless/headless_runtime.hpp"
#include "shell/modules/event.hpp"
#include "shell/states.hpp"
#include "support/test_support.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::scraper {
namespace {

using shell::IpcAnswer;
using shell::LoadError;
using shell::LoadPhase;
using shell::NewWindowDecision;

const std::string kBoard(build::kScraperHosts[0]);      // an allowlisted job site
const std::string kProd = std::string(build::kProductionOrigin) + "/";

std::string site(std::string_view path = "/", std::string_view sub = "www.") {
  return "https://" + std::string(sub) + kBoard + std::string(path);
}

// The production allowlist; the exempt board's guard resolves through a scripted resolver.
PoliticaDeScraper politica_de_teste() {
  auto resolver = std::make_shared<net::testing_support::FakeResolver>();
  resolver->answer("publico.example", {"93.184.216.34"});
  // The public address comes first and the private one second, so a guard that looked only at the
  // first answer would let this host through. The address table expects a refusal that names
  // 10.0.0.5.
  resolver->answer("interno.example", {"93.184.216.34", "10.0.0.5"});
  PoliticaDeScraper p = PoliticaDeScraper::producao();
  // Only the guard is swapped. The allowlist and the exempt board stay those of producao(), so the
  // tables below check the real rules while name lookups stay scripted.
  p.guarda = std::make_shared<net::GuardaDeRede>(resolver);
  return p;
}

// The registry is built from this list, and the handlers are attached to it by name afterwards.
// get_app_version is here as an ordinary program command, which JobBoardPagesMayOnlyEmit needs in
// order to see a board page refused.
constexpr shell::CommandSpec kComandos[] = {
    {"open_scraper_window", shell::CommandKind::Async},   {"navigate_scraper_window", shell::CommandKind::Async},
    {"close_scraper_window", shell::CommandKind::Async},  {"evaluate_in_scraper_window", shell::CommandKind::Async},
    {"inject_scraper_preload", shell::CommandKind::Async}, {"list_scraper_windows", shell::CommandKind::Sync},
    {"get_app_version", shell::CommandKind::Sync},
};

// A whole application per test: the app loop runs on its own thread while the test thread plays
// the pages and sends commands. A test that builds its own instance starts without scraper windows
// or parked marks.
class ComJanelas {
 public:
  ComJanelas() {
    auto registry = std::make_shared<shell::CommandRegistry>(kComandos);
    registrar_janelas_de_scraper(*registry, politica_de_teste());
    registry->add("get_app_version", [](shell::CommandCall&) -> shell::CommandResult { return Json("1.0"); });
    shell::AppBuilder b;
    b.module(std::make_shared<shell::EventModule>());
    // The app and the fixture hold the same object, which is how estacionada() sees the marks that
    // the commands set.
    b.manage(parked_);
    b.invoke_handler([registry](const shell::AppHandle& app, shell::IncomingCall& call) { return registry->dispatch(app, call); });
    b.paths(AppPaths::under(dir_.path(), config::kIdentifier));
    auto rt = std::make_unique<shell::HeadlessRuntime>();
    // The plain pointer has to be taken before the unique_ptr is moved into build(). From then on
    // it is only borrowed, so it must not be used once app_ is gone.
    rt_ = rt.get();
    auto app = b.build(config::build_app_context({}), std::move(rt));
    if (!app) throw std::runtime_error(app.error());
    app_.emplace(std::move(app).value());
    // run() occupies its thread until the app exits, so it cannot be called from the test's own
    // thread.
    loop_ = std::thread([this] { (void)app_->run(); });
    rt_->wait_started();
    // The access check judges a call by the address of the calling page, so main has to be on the
    // production origin before the first command is sent.
    rt_->play_navigation("main", kProd);
    // Without this subscription the page events would not be delivered to main, and eventos()
    // would stay empty. The answer to this call is itself a delivery, which the tests include when
    // they wait for a count of four.
    EXPECT_FALSE(chamar("plugin:event|listen", {{"event", std::string(kEventoDePagina)}, {"handler", 1}}).is_error());
  }
  ~ComJanelas() {
    // The exit request must come before the join: the thread ends only when run() returns, and
    // joining first would wait forever.
    app_->handle().exit(0);
    loop_.join();
  }

  // Sends the command as the page of the window labelled by the last argument. A command that
  // never answers becomes an error answer after ten seconds, so the test fails with a readable
  // text instead of hanging.
  IpcAnswer chamar(const std::string& cmd, Json args = Json::object(), const std::string& from = "main") {
    auto f = rt_->invoke(from, cmd, std::move(args));
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return IpcAnswer::err("<no answer>");
    return f.get();
  }
  // A success is turned into text as well, so a comparison with the expected message fails showing
  // what was answered.
  std::string erro(const std::string& cmd, Json args) {
    auto a = chamar(cmd, std::move(args));
    return a.is_error() ? a.error : "<no error: " + a.json.dump() + ">";
  }
  shell::HeadlessRuntime& rt() { return *rt_; }
  // Returns a snapshot: after another command the state has to be fetched again, as the parking
  // test does. value() throws when the window does not exist, so tests that expect no window ask
  // window_state() directly.
  shell::HeadlessRuntime::WindowState janela(const std::string& board) { return rt_->window_state("scraper_" + board).value(); }
  bool estacionada(const std::string& label) {
    // The set is shared with the app, which runs on another thread.
    std::lock_guard lk(parked_->mu);
    return parked_->labels.count(label) > 0;
  }
  // Deliveries to main mix command answers with events. This keeps the payloads of the page event
  // alone, in order of delivery.
  std::vector<Json> eventos() const {
    std::vector<Json> out;
    for (const auto& d : rt_->deliveries("main"))
      if (auto e = std::get_if<shell::EventMessage>(&d); e && e->event == kEventoDePagina) out.push_back(e->payload);
    return out;
  }

 private:
  // Members are destroyed in reverse order, so the directory, declared first, outlives the app
  // whose paths lie under it.
  test::TempDir dir_;
  std::shared_ptr<shell::JanelasForaDaTela> parked_ = std::make_shared<shell::JanelasForaDaTela>();
  shell::HeadlessRuntime* rt_;
  std::optional<shell::App> app_;
  std::thread loop_;
};

// Without a value the offscreen key is left out altogether, so the command is also exercised with
// the argument missing, not just with false.
Json abrir(std::string board, std::string url, std::optional<bool> offscreen = std::nullopt) {
  Json a{{"boardKey", std::move(board)}, {"url", std::move(url)}};
  if (offscreen) a["offscreen"] = *offscreen;
  return a;
}

TEST(PoliticaDeScraper, BoardKeys) {
  for (const char* ok : {"vagas", "A_1", "_", "catho2024"}) EXPECT_TRUE(board_key_valida(ok)) << ok;
  // Letters, digits and underscore pass. The key becomes part of a window label, so the empty key,
  // separators, non-ASCII letters and even a final newline are refused.
  for (const char* bad : {"", "a-b", "a.b", "a b", "vagaç", "a/b", "x\n"}) EXPECT_FALSE(board_key_valida(bad)) << bad;
  EXPECT_EQ(rotulo_de("vagas"), "scraper_vagas");
}

// An ordinary board needs https first and an allowlisted host second: about:blank fails on the
// scheme before its host matters. Host case and one trailing dot are tolerated, but a subdomain
// must end at a dot, so "not" glued to the board's name is another host. The exempt board skips
// the allowlist and goes through the network guard instead. Its key is matched by case: QX_MCP
// gets the ordinary rules.
TEST(PoliticaDeScraper, AddressesAWindowMayOpen) {
  Runtime rt;
  const auto p = politica_de_teste();
  struct Caso {
    const char* board;
    std::string url;
    std::string erro;  // empty: accepted
  };
  const Caso casos[] = {
      {"vagas", site("/lista"), ""},
      {"vagas", "https://" + kBoard + "./x", ""},
      {"vagas", "https://EMPREGOS." + kBoard + "/", ""},
      {"vagas", "http://www." + kBoard + "/", "Janela de scraper so abre https"},
      {"vagas", "about:blank", "Janela de scraper so abre https"},
      {"vagas", "https://evil.example/", "host 'evil.example' fora da allowlist de scraper (rede_segura::HOSTS_DE_SCRAPER)"},
      {"vagas", "https://not" + kBoard + "/", "host 'not" + kBoard + "' fora da allowlist de scraper (rede_segura::HOSTS_DE_SCRAPER)"},
      {"vagas", "nada", "URL invalida: relative URL without a base"},
      {"qx_mcp", "about:blank", ""},
      {"qx_mcp", "http://publico.example/", ""},
      {"qx_mcp", "https://interno.example/", "host 'interno.example' resolve para endereco interno (10.0.0.5) — nao permitido"},
      {"qx_mcp", "https://127.0.0.1/", "destino interno (127.0.0.1) nao permitido"},
      {"qx_mcp", "ftp://publico.example/", "esquema 'ftp' nao permitido — so http(s)"},
      {"QX_MCP", "http://publico.example/", "Janela de scraper so abre https"},
  };
  for (const auto& c : casos) {
    auto r = validar_url_de_scraper(rt, p, c.board, c.url);
    if (c.erro.empty()) EXPECT_TRUE(r) << c.board << " " << c.url << ": " << r.error();
    else EXPECT_EQ(r ? "<accepted>" : r.error(), c.erro) << c.board << " " << c.url;
  }
}

TEST(PoliticaDeScraper, PopupsAndInWindowNavigations) {
  const auto p = politica_de_teste();
  using D = DestinoDoPopup;
  // One address, two expectations: the first for an ordinary board, the second for the exempt one,
  // which also accepts plain http and hosts off the allowlist.
  struct Caso {
    std::string url;
    D vagas, isento;
  };
  const Caso casos[] = {
      {"https://accounts.google.com/o/oauth2", D::JanelaDeLogin, D::JanelaDeLogin},
      {"https://APPLEID.apple.com/auth", D::JanelaDeLogin, D::JanelaDeLogin},
      {"http://accounts.google.com/", D::Recusar, D::MesmaJanela},
      {site("/vaga/1"), D::MesmaJanela, D::MesmaJanela},
      {"https://Sub.Deep." + kBoard + "/x", D::MesmaJanela, D::MesmaJanela},
      {"https://outro.example/", D::Recusar, D::MesmaJanela},
      {"mailto:rh@example.com", D::Recusar, D::Recusar},
      {"javascript:alert(1)", D::Recusar, D::Recusar},
      {"about:blank", D::Recusar, D::Recusar},
      {"", D::Recusar, D::Recusar},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(destino_do_popup(p, "vagas", c.url), c.vagas) << c.url;
    EXPECT_EQ(destino_do_popup(p, "qx_mcp", c.url), c.isento) << c.url;
    // The navigation rule is derived from the popup column: whatever a popup may reach, the window
    // itself may too. about:blank is the one exception in the table, refused as a popup but
    // permitted as a navigation.
    EXPECT_EQ(navegacao_permitida(p, "vagas", c.url), c.vagas != D::Recusar || c.url == "about:blank") << c.url;
  }
}

TEST(PoliticaDeScraper, PagesTheProgramMayScriptAndWhatAPageReports) {
  const auto p = politica_de_teste();
  EXPECT_TRUE(conferir_endereco_da_janela(p, "vagas", site("/x")));
  EXPECT_EQ(conferir_endereco_da_janela(p, "vagas", "https://evil.example/a").error(),
            "janela 'vagas' esta em 'evil.example' — fora da allowlist, eval recusado");
  // The host is on the allowlist here; plain http alone is enough for the refusal, although the
  // message names only the host.
  EXPECT_EQ(conferir_endereco_da_janela(p, "vagas", "http://www." + kBoard + "/").error(),
            "janela 'vagas' esta em 'www." + kBoard + "' — fora da allowlist, eval recusado");
  EXPECT_EQ(conferir_endereco_da_janela(p, "vagas", "about:blank").error(),
            "janela 'vagas' esta em '' — fora da allowlist, eval recusado");
  EXPECT_TRUE(conferir_endereco_da_janela(p, "qx_mcp", "about:blank"));

  // Scheme, port, query and fragment are all dropped, so only host and path reach the event. In
  // the next case an address without a path still reports "/".
  EXPECT_EQ(pagina_do_evento("https://www." + kBoard + ":8443/vagas/123?page=2#topo"), "www." + kBoard + "/vagas/123");
  EXPECT_EQ(pagina_do_evento("https://" + kBoard), kBoard + "/");
  // The function keeps the script's variables out of the page's globals, and the catch turns an
  // exception into a console line.
  EXPECT_EQ(embrulhar_preload("x()"), "(function(){ try { x() } catch(e) { console.error('[ZEVA Scraper preload]', e); } })();");
}

TEST(JanelasDeScraper, OpenBuildsTheWindowOnceAndAnswersItsRecord) {
  ComJanelas z;
  EXPECT_EQ(z.erro("open_scraper_window", abrir("a-b", site())), "board_key invalido");
  EXPECT_EQ(z.erro("open_scraper_window", abrir("vagas", "http://www." + kBoard + "/")), "Janela de scraper so abre https");
  // Both refusals came before any window was built.
  EXPECT_EQ(z.chamar("list_scraper_windows").json, Json::array());

  auto a = z.chamar("open_scraper_window", abrir("vagas", site("/lista")));
  ASSERT_FALSE(a.is_error()) << a.error;
  // The answer is compared as text, so the order of its keys counts as well as their values.
  EXPECT_EQ(a.json.dump(), R"({"label":"scraper_vagas","url":")" + site("/lista") + R"(","board_key":"vagas","created":true})");
  auto w = z.janela("vagas");
  EXPECT_EQ(w.config.url, site("/lista"));
  EXPECT_EQ(w.config.title, "ZEVA Scraper — vagas");
  EXPECT_EQ(w.size.width, 1200);
  EXPECT_EQ(w.size.height, 800);
  EXPECT_EQ(w.config.min_width.value_or(0), 900);
  EXPECT_EQ(w.config.min_height.value_or(0), 600);
  EXPECT_EQ(w.config.user_agent.value_or(""), kUserAgentDoScraper);
  EXPECT_EQ(kUserAgentDoScraper.size(), 111u);
  EXPECT_FALSE(w.config.incognito) << "sign-ins persist in the ordinary profile";
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  ASSERT_FALSE(w.init_scripts.empty());
  // The capture script is expected last, after whatever other initialisation scripts the window
  // receives.
  EXPECT_EQ(w.init_scripts.back(), script_de_captura());

  // Again, elsewhere: the record says so, the window keeps its page.
  a = z.chamar("open_scraper_window", abrir("vagas", site("/outra")));
  // The record echoes the address just asked for, not the one the window shows. Moving an open
  // window takes navigate_scraper_window.
  EXPECT_EQ(a.json.dump(), R"({"label":"scraper_vagas","url":")" + site("/outra") + R"(","board_key":"vagas","created":false})");
  EXPECT_TRUE(z.janela("vagas").navigations.empty());

  ASSERT_FALSE(z.chamar("open_scraper_window", abrir("qx_mcp", "about:blank")).is_error());
  EXPECT_TRUE(z.janela("qx_mcp").config.incognito) << "the exempt board keeps nothing";
  // The list holds board keys without the scraper_ prefix.
  EXPECT_EQ(z.chamar("list_scraper_windows").json, (Json{"vagas", "qx_mcp"}));
}

TEST(JanelasDeScraper, AParkedWindowComesBackCentredIntoTheTaskbar) {
  ComJanelas z;
  ASSERT_FALSE(z.chamar("open_scraper_window", abrir("vagas", site(), true)).is_error());
  auto w = z.janela("vagas");
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.focused);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_EQ(w.position.x, -32000);
  EXPECT_EQ(w.position.y, -32000);
  EXPECT_TRUE(z.estacionada("scraper_vagas"));

  ASSERT_FALSE(z.chamar("open_scraper_window", abrir("vagas", site(), false)).is_error());
  w = z.janela("vagas");
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  EXPECT_FALSE(w.skip_taskbar);
  EXPECT_EQ(w.centered, 1);
  // Centring a window 1200 wide on a screen 1920 wide leaves 360 on each side.
  EXPECT_EQ(w.position.x, (1920 - 1200) / 2);
  EXPECT_FALSE(z.estacionada("scraper_vagas"));

  // Parked again: only moved off screen; a shown window stays shown and in the taskbar.
  ASSERT_FALSE(z.chamar("open_scraper_window", abrir("vagas", site(), true)).is_error());
  w = z.janela("vagas");
  EXPECT_EQ(w.position.x, -32000);
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.skip_taskbar);
  EXPECT_TRUE(z.estacionada("scraper_vagas"));
  // Closing leaves the parked mark alone.
  ASSERT_FALSE(z.chamar("close_scraper_window", {{"boardKey", "vagas"}}).is_error());
  EXPECT_TRUE(z.estacionada("scraper_vagas"));
}

TEST(JanelasDeScraper, NavigateEvaluateInjectAndClose) {
  ComJanelas z;
  EXPECT_EQ(z.erro("navigate_scraper_window", {{"boardKey", "vagas"}, {"url", site()}}),
            "Janela 'vagas' nao existe. Chame open_scraper_window primeiro.");
  EXPECT_EQ(z.erro("evaluate_in_scraper_window", {{"boardKey", "vagas"}, {"script", "1"}}),
            "Janela de scraper 'vagas' nao existe. Chame open_scraper_window primeiro.");
  EXPECT_EQ(z.erro("inject_scraper_preload", {{"boardKey", "vagas"}, {"preloadScript", "1"}}),
            "Janela de scraper 'vagas' nao existe");
  // Closing a window that does not exist succeeds with null, unlike the three commands above, so
  // callers can close without checking first.
  EXPECT_EQ(z.chamar("close_scraper_window", {{"boardKey", "vagas"}}).json, Json(nullptr));

  ASSERT_FALSE(z.chamar("open_scraper_window", abrir("vagas", site())).is_error());
  EXPECT_EQ(z.erro("navigate_scraper_window", {{"boardKey", "vagas"}, {"url", "https://evil.example/"}}),
            "host 'evil.example' fora da allowlist de scraper (rede_segura::HOSTS_DE_SCRAPER)");
  ASSERT_FALSE(z.chamar("navigate_scraper_window", {{"boardKey", "vagas"}, {"url", site("/b")}}).is_error());
  // Only the accepted address is recorded: the refused one never reached the window.
  EXPECT_EQ(z.janela("vagas").navigations, std::vector<std::string>{site("/b")});

  // A page that got off the job sites (whatever let it) is not scripted.
  z.rt().play_load("scraper_vagas", LoadPhase::Committed, "https://evil.example/x", 999);
  // The check uses the address where the window is now, not the one it was opened with.
  EXPECT_EQ(z.erro("evaluate_in_scraper_window", {{"boardKey", "vagas"}, {"script", "1"}}),
            "janela 'vagas' esta em 'evil.example' — fora da allowlist, eval recusado");
  EXPECT_EQ(z.erro("inject_scraper_preload", {{"boardKey", "vagas"}, {"preloadScript", "1"}}),
            "janela 'vagas' esta em 'evil.example' — fora da allowlist, eval recusado");
  z.rt().play_navigation("scraper_vagas", site("/b"));
  ASSERT_FALSE(z.chamar("evaluate_in_scraper_window", {{"boardKey", "vagas"}, {"script", "ler()"}}).is_error());
  ASSERT_FALSE(z.chamar("inject_scraper_preload", {{"boardKey", "vagas"}, {"preloadScript", "pre()"}}).is_error());
  // Exactly two scripts arrived, so the refused ones were not held back and run later. An
  // evaluated script goes in as given, a preload goes in wrapped.
  EXPECT_EQ(z.janela("vagas").evaluated, (std::vector<std::string>{"ler()", embrulhar_preload("pre()")}));

  ASSERT_FALSE(z.chamar("close_scraper_window", {{"boardKey", "vagas"}}).is_error());
  EXPECT_FALSE(z.rt().window_state("scraper_vagas"));
  EXPECT_EQ(z.chamar("list_scraper_windows").json, Json::array());
}

TEST(JanelasDeScraper, FinishedPagesAreReportedWithTheirCommittedAddress) {
  ComJanelas z;
  ASSERT_FALSE(z.chamar("open_scraper_window", abrir("vagas", site())).is_error());
  ASSERT_FALSE(z.chamar("open_scraper_window", abrir("qx_mcp", "about:blank")).is_error());
  // This load never finishes, so it must produce no event.
  z.rt().play_load("scraper_vagas", LoadPhase::Started, site("/so-comecou"));
  uint64_t id = z.rt().play_load("scraper_vagas", LoadPhase::Started, site("/a"));
  z.rt().play_load("scraper_vagas", LoadPhase::Redirected, site("/lista", "empregos."), id);
  z.rt().play_load("scraper_vagas", LoadPhase::Committed, site("/lista?page=2", "empregos."), id);
  z.rt().play_load("scraper_vagas", LoadPhase::Finished, site("/lista?page=2", "empregos."), id, 200);
  z.rt().play_navigation("scraper_vagas", site("/falhou"), std::nullopt, LoadError::CannotConnect);
  // This page does finish, but the exempt board's pages are not reported.
  z.rt().play_navigation("scraper_qx_mcp", "https://publico.example/x");
  ASSERT_TRUE(z.rt().wait_deliveries("main", 4));  // the listen answer, the two answers, the event
  EXPECT_EQ(z.eventos(), (std::vector<Json>{{{"boardKey", "vagas"}, {"pagina", "empregos." + kBoard + "/lista"}}}));
}

TEST(JanelasDeScraper, PopupsAndNavigationsInsideTheWindowStayOnTheJobSites) {
  ComJanelas z;
  ASSERT_FALSE(z.chamar("open_scraper_window", abrir("vagas", site())).is_error());
  ASSERT_FALSE(z.chamar("open_scraper_window", abrir("oculta", site(), true)).is_error());
  EXPECT_EQ(z.rt().play_new_window("scraper_vagas", "https://accounts.google.com/signin"), NewWindowDecision::Allow);
  EXPECT_EQ(z.rt().play_new_window("scraper_oculta", "https://accounts.google.com/signin"), NewWindowDecision::Deny)
      << "a parked window opens no sign-in window";
  // A popup to a job site opens no second window: its address is loaded in the window that asked.
  EXPECT_EQ(z.rt().play_new_window("scraper_vagas", site("/vaga/9", "Sub.")), NewWindowDecision::OpenInOpener);
  EXPECT_EQ(z.rt().play_new_window("scraper_vagas", "https://outro.example/"), NewWindowDecision::Deny);
  EXPECT_EQ(z.rt().play_new_window("scraper_vagas", "javascript:alert(1)"), NewWindowDecision::Deny);

  z.rt().play_navigation("scraper_vagas", site("/ok"));
  z.rt().play_navigation("scraper_vagas", "https://outro.example/");
  EXPECT_EQ(z.janela("vagas").url, site("/ok")) << "a link off the job sites does not commit";
  uint64_t id = z.rt().play_load("scraper_vagas", LoadPhase::Started, site("/r"));
  z.rt().play_load("scraper_vagas", LoadPhase::Redirected, "https://outro.example/pegou", id);
  // Stopped at the redirect: it finished as cancelled, so only the page that loaded was reported.
  ASSERT_TRUE(z.rt().wait_deliveries("main", 4));
  // The four deliveries are the listen answer, the two open answers and the event for /ok.
  EXPECT_EQ(z.eventos(), (std::vector<Json>{{{"boardKey", "vagas"}, {"pagina", "www." + kBoard + "/ok"}}}));
}

TEST(JanelasDeScraper, JobBoardPagesMayOnlyEmit) {
  ComJanelas z;
  ASSERT_FALSE(z.chamar("open_scraper_window", abrir("vagas", site())).is_error());
  z.rt().play_navigation("scraper_vagas", site("/p"));
  for (const char* cmd : {"get_app_version", "open_scraper_window", "list_scraper_windows", "plugin:event|listen"}) {
    // One object carries the arguments of the listed commands, so a refusal comes from the access
    // check and not from a missing argument.
    auto a = z.chamar(cmd, {{"boardKey", "x"}, {"url", site()}, {"event", "e"}, {"handler", 1}}, "scraper_vagas");
    EXPECT_EQ(a.error, fmt::format("Command {} not allowed by ACL", cmd));
  }
  EXPECT_FALSE(z.chamar("plugin:event|emit", {{"event", "vaga-lida"}, {"payload", 1}}, "scraper_vagas").is_error());
  // The same command passed just above with another event name, so here the name decides, not the
  // access to emit.
  EXPECT_TRUE(z.chamar("plugin:event|emit", {{"event", std::string(kEventoDePagina)}, {"payload", 1}}, "scraper_vagas").is_error())
      << "the program's own event cannot be forged";
}

}  // namespace
}  // namespace zeva::scraper
