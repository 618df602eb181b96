// Job-board windows in the desktop runtime on a virtual display: loopback servers stand in for a job
// board (127.0.0.1, the test's allowlist) and for an outside site ("localhost", not on it), and the
// CRM page in "main" hears the page events. The engine really loads, redirects and opens popups here.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "config/context.hpp"
#include "e2e_support.hpp"
#include "scraper/scraper_commands.hpp"
#include "shell/app.hpp"
#include "shell/app_core.hpp"
#include "shell/gtk/gtk_runtime.hpp"
#include "shell/modules/event.hpp"
#include "shell/states.hpp"
#include "support/test_support.hpp"

namespace zeva::scraper {
namespace {

using namespace zeva::e2e;
using shell::IpcAnswer;

// The process's virtual display (GTK opens one display per process; a display another test of this
// binary made first is reused).
bool display_do_processo() {
  // The first call does the work and later calls only get its result back. The static optional
  // keeps the display server object for the rest of the process, since GTK goes on using that
  // display after this function returns.
  static std::optional<VirtualDisplay> display;
  static bool pronto = false, tentou = false;
  if (tentou) return pronto;
  tentou = true;
  // A DISPLAY that is set and not empty is taken as it stands, and then none of the environment
  // settings below are made. An empty value counts as unset and goes on to Xvfb.
  if (const char* d = std::getenv("DISPLAY"); d && *d) return pronto = true;
  auto xvfb = find_in_path("Xvfb");
  if (!xvfb) return false;
  display.emplace(*xvfb);
  // This leaves pronto false while tentou is already true, so a display that failed to start is
  // not tried again and every later call reports false at once.
  if (display->name().empty()) return false;
  ::setenv("DISPLAY", display->name().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  return pronto = true;
}

// The registry in the test is built on this table. get_app_version gets a handler there too, so
// when the board page is refused it, the refusal comes from the access rules and not from an
// absent command.
constexpr shell::CommandSpec kComandos[] = {
    {"open_scraper_window", shell::CommandKind::Async},   {"navigate_scraper_window", shell::CommandKind::Async},
    {"close_scraper_window", shell::CommandKind::Async},  {"evaluate_in_scraper_window", shell::CommandKind::Async},
    {"inject_scraper_preload", shell::CommandKind::Async}, {"list_scraper_windows", shell::CommandKind::Sync},
    {"get_app_version", shell::CommandKind::Sync},
};

// What a loopback server received by POST, in order, with a wait for one that matches.
class Correio {
 public:
  // The lock covers just the append; waiters are woken after it is released, so they do not wake
  // only to block on the mutex.
  void chegou(const std::string& path, const std::string& body) {
    {
      std::lock_guard lk(mu_);
      cartas_.emplace_back(path, body);
    }
    cv_.notify_all();
  }
  // Gives the body of the first letter whose path is equal and whose body contains the text, or
  // nullopt when the time runs out. Letters are not consumed: one that came before the call
  // matches at once, and the same call repeated finds the same letter. An empty text matches any
  // body.
  std::optional<std::string> esperar(const std::string& path, const std::string& contem = "",
                                     std::chrono::seconds ate = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    std::optional<std::string> achou;
    cv_.wait_for(lk, ate, [&] {
      // The predicate runs once before any waiting, which is how an earlier letter is found, and
      // it leaves the body in achou as it succeeds.
      for (const auto& [p, b] : cartas_)
        if (p == path && b.find(contem) != std::string::npos) return (achou = b).has_value();
      return false;
    });
    return achou;
  }
  // Counts what has arrived so far and does not wait. It tells a second letter from a first one
  // with the same text, which esperar cannot do.
  size_t quantas(const std::string& path, const std::string& contem = "") {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& c : cartas_) n += c.first == path && c.second.find(contem) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Path and body in order of arrival, guarded by mu_. Nothing is ever removed, so counts only
  // grow.
  std::vector<std::pair<std::string, std::string>> cartas_;
};

// The page posts /pronto only once the listen promise has resolved. The scenario waits for that
// post before it opens a window, or the first page event could be sent with nobody listening.
const char* kPaginaDoCrm = R"(<!doctype html><title>crm</title><script>
  window.__ZEVA__.listen('zeva:scraper:pagina', function (ev) {
    fetch('/evento', { method: 'POST', body: JSON.stringify(ev.payload) });
  }).then(function () { fetch('/pronto', { method: 'POST', body: '1' }); });
</script>)";

// A job-board page: what it may and may not call.
const char* kPaginaDaVaga = R"(<!doctype html><title>vaga</title><p>vaga</p><script>
(async function () {
  var Z = window.__ZEVA__, out = { api: !!(Z && Z.invoke) };
  async function t(n, f) { try { out[n] = { ok: await f() }; } catch (e) { out[n] = { err: String(e) }; } }
  await t('emit', function () { return Z.emit('vaga-lida', { id: 7 }); });
  await t('versao', function () { return Z.invoke('get_app_version'); });
  await t('abrir', function () { return Z.invoke('open_scraper_window', { boardKey: 'x', url: location.href }); });
  fetch('/relatorio', { method: 'POST', body: JSON.stringify(out) });
})();
</script>)";

// Three threads share the work: this one runs the application's loop, roteiro plays the scenario
// by sending calls to the UI thread, and vigia limits the time. The scenario only records what it
// saw; the expectations are checked here after the threads have been joined.
TEST(JanelasDeScraperNoDesktop, StayOnTheJobSitesReportTheirPagesAndComeBackFromParking) {
  if (!display_do_processo()) GTEST_SKIP() << "Xvfb is not installed or did not start: the desktop runtime cannot be tested here";
  test::TempDir dir;
  test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string()), cache("XDG_CACHE_HOME", (dir / "cache").string());

  PageServer crm(0), quadro(0), fora(0);
  ASSERT_TRUE(crm.ok() && quadro.ok() && fora.ok());
  Correio do_crm, do_quadro, de_fora;
  crm.on_post([&](const std::string& p, const std::string& b) { do_crm.chegou(p, b); });
  quadro.on_post([&](const std::string& p, const std::string& b) { do_quadro.chegou(p, b); });
  fora.on_post([&](const std::string& p, const std::string& b) { de_fora.chegou(p, b); });
  const std::string q = quadro.origin();  // http://127.0.0.1:<port>
  const std::string f = "http://localhost:" + fora.origin().substr(fora.origin().rfind(':') + 1);
  crm.page("/crm", kPaginaDoCrm);
  quadro.page("/vaga", kPaginaDaVaga);
  quadro.page("/vaga2", "<!doctype html><title>vaga 2</title><p>vaga 2</p>");
  quadro.page("/vaga3", "<!doctype html><title>vaga 3</title><p>vaga 3</p>");
  quadro.redirect("/redir", f + "/fora");
  // The page leaves only after its own load event, so /sai is a fully loaded page before its
  // script tries to go outside.
  quadro.page("/sai", "<!doctype html><title>sai</title><script>addEventListener('load', function () { setTimeout(function () { "
                      "location.href = '" + f + "/fora'; }, 0); });</script>");
  quadro.page("/popups", "<!doctype html><script>window.open('" + f + "/popup'); window.open('" + q + "/vaga3');</script>");
  // The relative address posts to the outside server itself, so a letter at /chegou in de_fora
  // means that an outside page was shown and ran its script.
  const std::string chegou = "<!doctype html><script>fetch('/chegou', { method: 'POST', body: location.href });</script>";
  fora.page("/fora", chegou);
  fora.page("/popup", chegou);

  std::string why;
  auto rt = shell::gtk::make_gtk_runtime_if_display(&why, dir / "perfil");
  ASSERT_NE(rt, nullptr) << why;

  config::Context ctx = config::build_app_context({});
  ctx.config.frontend_dist = {crm.origin() + "/", true};
  ctx.config.windows.at(0).url = crm.origin() + "/crm";
  // The board stands in for a job site: its pages may emit, as the job sites' pages may.
  auto table = std::make_shared<config::AccessTable>(*ctx.access);
  // Added to a copy of the access table, which then replaces the one in ctx. The grant is for emit
  // alone, so the board page's calls to get_app_version and open_scraper_window must still be
  // refused.
  table->allowed["plugin:event|emit"].push_back(
      config::CommandGrant{config::ExecutionContext{true, q + "/*"}, {"scraper_*"}, {}, std::nullopt});
  ctx.access = table;

  // The test's allowlist: the board's host only; plain http, since the engine trusts no test certificate.
  PoliticaDeScraper politica = PoliticaDeScraper::producao();
  politica.allowlist = [](std::string_view host) { return host == "127.0.0.1"; };
  politica.esquema = "http";
  auto registry = std::make_shared<shell::CommandRegistry>(kComandos);
  registrar_janelas_de_scraper(*registry, politica);
  registry->add("get_app_version", [](shell::CommandCall&) -> shell::CommandResult { return Json("1.0"); });

  shell::AppBuilder b;
  b.paths(AppPaths::under(dir.path(), ctx.config.identifier));
  b.module(std::make_shared<shell::EventModule>());
  b.manage(std::make_shared<shell::JanelasForaDaTela>());
  b.invoke_handler([registry](const shell::AppHandle& app, shell::IncomingCall& call) { return registry->dispatch(app, call); });
  // Carries the application's handle from the setup callback to the scenario's thread, which waits
  // on the future before it does anything.
  std::promise<shell::AppHandle> pronto;
  b.setup([&](const shell::AppHandle& app) -> Result<void> {
    pronto.set_value(app);
    return {};
  });
  // ctx is moved away here, so whatever needs it, such as the identifier used for the paths, has
  // to be read before this line.
  auto app = b.build(std::move(ctx), std::move(rt));
  ASSERT_TRUE(app) << app.error();

  // The CRM page's calls, through the real router: invoke key, access check, dispatcher.
  auto chamar = [&crm](const shell::AppHandle& h, const std::string& cmd, Json args) -> IpcAnswer {
    // Shared with the responder, so an answer that comes after the wait below has given up still
    // finds a live promise to fill.
    auto prom = std::make_shared<std::promise<IpcAnswer>>();
    auto fut = prom->get_future();
    auto call = std::make_shared<shell::IncomingCall>();
    call->caller = shell::CallerIdentity{"main", "main", crm.origin() + "/crm"};
    call->command = cmd;
    call->body = InvokeBody::from_json(std::move(args));
    call->invoke_key = h.core()->invoke_key;
    call->responder = shell::Responder([prom](IpcAnswer a) { prom->set_value(std::move(a)); });
    // The call is handled on the UI thread while the calling thread blocks for its answer. chamar
    // must therefore never be used on the UI thread, which would be waiting for itself.
    h.run_on_ui([h, call] { h.core()->on_page_call(std::move(*call)); });
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return IpcAnswer::err("<no answer>");
    return fut.get();
  };

  std::vector<std::string> falhas;
  // Failures are gathered as text and reported by the main thread after the join, so falhas needs
  // no lock.
  auto conferir = [&](bool ok, std::string o_que) {
    if (!ok) falhas.push_back(std::move(o_que));
  };
  // Still empty after the run means that the scenario never reached that step; each optional is
  // asserted before it is read.
  std::optional<Json> relatorio, aberta, de_volta;
  std::optional<shell::LogicalPosition> estacionada_em, centrada_em;
  std::optional<bool> estacionada_visivel;
  std::string recusa_do_navegar, url_depois_do_redirect, url_depois_do_link;
  Json lista_com_popups, lista_no_fim;

  std::thread roteiro([&] {
    auto fut = pronto.get_future();
    // Returning without fim leaves the loop running, and the watchdog then ends it with code 99.
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return;
    shell::AppHandle h = fut.get();
    auto fim = [&] { h.exit(0); };
    if (!do_crm.esperar("/pronto")) return conferir(false, "the CRM page never listened"), fim();

    // Parked at first: off screen and hidden.
    auto a = chamar(h, "open_scraper_window", {{"boardKey", "vagas"}, {"url", q + "/vaga"}, {"offscreen", true}});
    if (!a.is_error()) aberta = a.json; else conferir(false, "open: " + a.error);
    auto w = h.window("scraper_vagas");
    if (!w) return conferir(false, "no window"), fim();
    if (auto p = w->position()) estacionada_em = *p;
    if (auto v = w->is_visible()) estacionada_visivel = *v;

    if (auto r = do_quadro.esperar("/relatorio")) relatorio = Json::parse(*r, nullptr, false);
    // The closing quote is part of the match: without it, /vaga2 would also pass for /vaga.
    conferir(do_crm.esperar("/evento", "\"pagina\":\"127.0.0.1/vaga\"").has_value(), "no page event for /vaga");

    // Brought back: centred, shown.
    a = chamar(h, "open_scraper_window", {{"boardKey", "vagas"}, {"url", q + "/vaga"}, {"offscreen", false}});
    if (!a.is_error()) de_volta = a.json; else conferir(false, "open again: " + a.error);
    // The move may take effect after the answer, so the position is polled. If it never gets
    // there, the expectation on centrada_em fails with the last position read.
    test::wait_until([&] {
      auto p = w->position();
      return p && p->x == 200 && p->y == 100;
    });
    if (auto p = w->position()) centrada_em = *p;

    // A redirect off the job sites is stopped; the window stays where it was.
    a = chamar(h, "navigate_scraper_window", {{"boardKey", "vagas"}, {"url", q + "/redir"}});
    // The command accepts this address because /redir itself is on the board's host; only the
    // redirect's target is outside.
    conferir(!a.is_error(), "navigate /redir: " + a.error);
    a = chamar(h, "navigate_scraper_window", {{"boardKey", "vagas"}, {"url", q + "/vaga2"}});
    conferir(do_crm.esperar("/evento", "127.0.0.1/vaga2").has_value(), "no page event for /vaga2");
    url_depois_do_redirect = w->url().value_or("");

    // So is a script that sends the page off them.
    a = chamar(h, "navigate_scraper_window", {{"boardKey", "vagas"}, {"url", q + "/sai"}});
    conferir(do_crm.esperar("/evento", "127.0.0.1/sai").has_value(), "no page event for /sai");
    a = chamar(h, "navigate_scraper_window", {{"boardKey", "vagas"}, {"url", q + "/vaga2"}});
    // An event for /vaga2 is already there from the redirect step, and esperar would return that
    // one at once. Only a count of two shows that the page loaded again after /sai.
    test::wait_until([&] { return do_crm.quantas("/evento", "127.0.0.1/vaga2") >= 2; }, std::chrono::seconds(30));
    url_depois_do_link = w->url().value_or("");

    // And the command refuses to go there at all.
    a = chamar(h, "navigate_scraper_window", {{"boardKey", "vagas"}, {"url", f + "/fora"}});
    recusa_do_navegar = a.is_error() ? a.error : "<accepted>";

    // Popups: the outside one is refused, the job site's loads in the same window.
    a = chamar(h, "navigate_scraper_window", {{"boardKey", "vagas"}, {"url", q + "/popups"}});
    // No call navigates to /vaga3, so its event can only come from the popup the page opened.
    conferir(do_crm.esperar("/evento", "127.0.0.1/vaga3").has_value(), "the job site's popup did not load in the window");
    lista_com_popups = Json(h.window_labels());

    // The program's scripts run in an allowlisted page.
    a = chamar(h, "evaluate_in_scraper_window",
               {{"boardKey", "vagas"}, {"script", "fetch('/avaliado', { method: 'POST', body: document.title })"}});
    conferir(!a.is_error(), "evaluate: " + a.error);
    // An answer without error does not show that the script ran; its post does. The title "vaga 3"
    // also shows that it ran in the page the popup had loaded.
    if (!do_quadro.esperar("/avaliado", "vaga 3")) {
      std::string gets;
      for (const auto& g : quadro.gets()) gets += " " + g;
      conferir(false, "the evaluated script did not run; the window is at " + w->url().value_or("?") + "; the board served" + gets);
    }

    a = chamar(h, "close_scraper_window", {{"boardKey", "vagas"}});
    conferir(!a.is_error(), "close: " + a.error);
    // Waits for the label to disappear, so that the list below is not taken while the window is
    // still closing.
    test::wait_until([&] { return !h.window("scraper_vagas"); });
    lista_no_fim = chamar(h, "list_scraper_windows", Json::object()).json;
    fim();
  });
  // Watchdog: the loop ends even when the scenario cannot start.
  std::atomic<bool> acabou{false};
  shell::AppHandle para_o_vigia = app->handle();
  std::thread vigia([&] {
    // 18000 steps of 10 ms give the whole scenario about 180 seconds. Sleeping in short steps lets
    // the thread notice acabou quickly, so the join does not hold up a normal end.
    for (int i = 0; i < 18000 && !acabou; ++i) std::this_thread::sleep_for(10ms);
    if (!acabou) para_o_vigia.exit(99);
  });
  auto code = app->run();
  acabou = true;
  // Both joins come before the first ASSERT after the loop: a failed ASSERT leaves the function,
  // and destroying a thread that was not joined ends the process.
  roteiro.join();
  vigia.join();
  para_o_vigia = {};
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << "99: the watchdog ended the loop";
  // Reported before the ASSERTs below, which may leave the test early and would hide the step that
  // really failed.
  for (const auto& m : falhas) ADD_FAILURE() << m;

  ASSERT_TRUE(aberta);
  EXPECT_EQ(*aberta, (Json{{"label", "scraper_vagas"}, {"url", q + "/vaga"}, {"board_key", "vagas"}, {"created", true}}));
  ASSERT_TRUE(estacionada_em && estacionada_visivel);
  EXPECT_EQ(estacionada_em->x, -32000);
  EXPECT_EQ(estacionada_em->y, -32000);
  EXPECT_FALSE(*estacionada_visivel);
  ASSERT_TRUE(relatorio && !relatorio->is_discarded());
  EXPECT_EQ((*relatorio)["api"], true);
  EXPECT_TRUE((*relatorio)["emit"].contains("ok")) << relatorio->dump();
  EXPECT_EQ((*relatorio)["versao"]["err"], "Command get_app_version not allowed by ACL");
  EXPECT_EQ((*relatorio)["abrir"]["err"], "Command open_scraper_window not allowed by ACL");
  ASSERT_TRUE(de_volta);
  EXPECT_EQ((*de_volta)["created"], false);
  ASSERT_TRUE(centrada_em);
  EXPECT_EQ(centrada_em->x, 200) << "centred on the 1600 x 1000 display";
  EXPECT_EQ(centrada_em->y, 100);
  EXPECT_EQ(url_depois_do_redirect, q + "/vaga2");
  EXPECT_EQ(url_depois_do_link, q + "/vaga2") << do_crm.quantas("/evento") << " events";
  EXPECT_EQ(recusa_do_navegar, "host 'localhost' fora da allowlist de scraper (rede_segura::HOSTS_DE_SCRAPER)");
  EXPECT_EQ(de_fora.quantas("/chegou"), 0u) << "a page off the job sites was shown";
  // Stricter than the check on /chegou: the popup's address must not even have been requested,
  // whether or not a page was shown.
  for (const auto& g : fora.gets()) EXPECT_NE(g, "/popup") << "the refused popup was requested";
  EXPECT_EQ(lista_com_popups, (Json{"main", "scraper_vagas"})) << "no window of its own for the popups";
  EXPECT_EQ(lista_no_fim, Json::array());
}

}  // namespace
}  // namespace zeva::scraper
