// The offline page of "main": the decision over finished loads, the pauses it hands the page, the
// 15-second watcher on a manual clock, the filled template and the window's decorations.
#include <gtest/gtest.h>

#include <thread>

#include "app/linhas_de_partida.hpp"
#include "app/sem_conexao.hpp"
#include "core/log.hpp"
#include "shell/headless/headless_runtime.hpp"
#include "support/test_support.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::app {
namespace {

using shell::LoadError;
using shell::LoadPhase;

std::string producao(std::string_view path = "/") {
  std::string o(build::kProductionOrigin);
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o + std::string(path);
}

// The shell on the headless runtime with a manual clock; setup installs the watch on "main".
class ComVigia {
 public:
  // The manual clock goes into the app's pools, so a test moves the watcher's time with
  // `advance()` and never really waits out the fifteen seconds.
  ComVigia() : clock_(std::make_shared<ManualClock>()) {
    auto rt = std::make_unique<shell::HeadlessRuntime>();
    // The raw pointer is taken before `build` receives ownership of the runtime, and it is used
    // while `app_` lives.
    rt_ = rt.get();
    shell::AppBuilder b;
    b.paths(AppPaths::under(dir_.path(), config::kIdentifier));
    b.pools(std::make_shared<zeva::Runtime>(clock_));
    b.setup([](const shell::AppHandle& app) { return sem_conexao_instalar(app, "main", *net::Url::parse(producao())); });
    auto app = b.build(config::build_app_context({}), std::move(rt));
    // A constructor cannot use gtest's ASSERT macros, so a failed build throws. The thread has not
    // started yet, so nothing is left to join.
    if (!app) throw std::runtime_error(app.error());
    app_.emplace(std::move(app).value());
    // `run()` occupies its own thread while the test thread plays the engine. The constructor
    // returns after the runtime has started, so tests can play loads straight away.
    thread_ = std::thread([this] { (void)app_->run(); });
    rt_->wait_started();
  }
  // The exit must come before the join, or the join would wait on a loop that nobody ends. Joining
  // here also means `run()` has returned before the members it uses are destroyed.
  ~ComVigia() {
    app_->handle().exit(0);
    thread_.join();
  }
  shell::HeadlessRuntime& rt() { return *rt_; }
  ManualClock& clock() { return *clock_; }
  // Returns a copy, so a caller that polls has to call it again to see a change.
  shell::HeadlessRuntime::WindowState main() { return *rt_->window_state("main"); }

  // A navigation of "main" that started and failed, or answered with `status`.
  uint64_t falhar(const std::string& url, LoadError e = LoadError::CannotConnect, std::optional<int> status = std::nullopt) {
    // Playing Started without an id yields the navigation's id; the later phases pass it back so
    // that they count as the same navigation.
    uint64_t id = rt_->play_load("main", LoadPhase::Started, url);
    // A server that answers with an error status still delivers a document, so that kind of
    // failure is committed before it finishes. The other kinds finish without any content.
    if (e == LoadError::Http) rt_->play_load("main", LoadPhase::Committed, url, id);
    rt_->play_load("main", LoadPhase::Finished, url, id, status, e);
    return id;
  }
  void carregar(const std::string& url) { rt_->play_navigation("main", url, 200); }
  // Waits for the decorations switch, which runs on the async pool.
  bool decoracoes(bool on) {
    return test::wait_until([&] { return main().decorations == on; });
  }

 private:
  test::TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  shell::HeadlessRuntime* rt_;
  std::optional<shell::App> app_;
  std::thread thread_;
};

// The first pause that a shown page carries.
std::optional<uint32_t> pausa_da_pagina(const std::string& html) {
  // The searched text is 12 characters long, hence the offset below, and `stoul` stops at the
  // semicolon: "var pausa = 8000;" gives 8000. With no page shown the result is empty, so a
  // comparison with a number fails instead of throwing.
  auto at = html.find("var pausa = ");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(html.substr(at + 12)));
}

TEST(SemConexao, DecisionOverFinishedLoads) {
  struct Caso {
    bool sucesso;
    int erro_web, http;
    Desfecho d;
  };
  // The rows fix the edges and the precedence. Statuses 500 to 599 turn a successful load into a
  // failure, while 404 and 600 do not. Code 14, a cancellation, wins over a 503 but not over a
  // success with 200. An unsuccessful load with a 4xx status changes nothing, and one with neither
  // code nor status is a failure.
  const Caso casos[] = {
      {true, 0, 200, Desfecho::Voltou},   {true, 0, 0, Desfecho::Voltou},     {true, 0, 302, Desfecho::Voltou},
      {true, 0, 404, Desfecho::Voltou},   {true, 0, 500, Desfecho::Falha},    {true, 0, 503, Desfecho::Falha},
      {true, 0, 599, Desfecho::Falha},    {true, 0, 600, Desfecho::Voltou},   {true, 14, 503, Desfecho::Nada},
      {true, 14, 200, Desfecho::Voltou},  {false, 14, 0, Desfecho::Nada},     {false, 0, 404, Desfecho::Nada},
      {false, 0, 400, Desfecho::Nada},    {false, 0, 499, Desfecho::Nada},    {false, 13, 0, Desfecho::Falha},
      {false, 12, 0, Desfecho::Falha},    {false, 6, 0, Desfecho::Falha},     {false, 0, 503, Desfecho::Falha},
      {false, 7, 0, Desfecho::Falha},     {false, 0, 0, Desfecho::Falha},
  };
  for (const auto& c : casos)
    EXPECT_EQ(decidir_conclusao({c.sucesso, c.erro_web, c.http}), c.d) << c.sucesso << " " << c.erro_web << " " << c.http;
}

TEST(SemConexao, TheRuntimesErrorKindsInTheDecisionsTerms) {
  struct Caso {
    LoadError e;
    std::optional<int> status;
    bool sucesso;
    int erro_web, http;
  };
  // A 503 is reported as a success carrying its status, a 404 as no success. Put through the
  // decision above, the first becomes Falha and the second Nada. A missing status becomes 0.
  const Caso casos[] = {
      {LoadError::None, 200, true, 0, 200},          {LoadError::None, std::nullopt, true, 0, 0},
      {LoadError::Http, 503, true, 0, 503},          {LoadError::Http, 404, false, 0, 404},
      {LoadError::Cancelled, std::nullopt, false, 14, 0}, {LoadError::NotResolved, std::nullopt, false, 13, 0},
      {LoadError::CannotConnect, std::nullopt, false, 12, 0}, {LoadError::Timeout, std::nullopt, false, 7, 0},
      {LoadError::Tls, std::nullopt, false, 5, 0},   {LoadError::Network, std::nullopt, false, 6, 0},
      {LoadError::Other, std::nullopt, false, 0, 0},
  };
  for (const auto& c : casos) {
    shell::PageLoadEvent ev{"main", "https://x/", LoadPhase::Finished, c.status, c.e, "", 1};
    auto r = conclusao_do_evento(ev);
    EXPECT_EQ(r.sucesso, c.sucesso) << int(c.e);
    EXPECT_EQ(r.erro_web, c.erro_web) << int(c.e);
    EXPECT_EQ(r.http, c.http) << int(c.e);
  }
}

TEST(SemConexao, TheTemplateIsFilledOnceAndTheAddressCannotCloseTheScript) {
  // The pause doubles from 2000 ms per failure and is capped: the fifth would be 32000 and is held
  // at 30000.
  EXPECT_EQ(recuo_ms(1), 2000u);
  EXPECT_EQ(recuo_ms(5), 30000u);
  const std::string html = preencher_pagina_sem_conexao("https://x.invalid/a?b=</script><b>&c=__RECUO_MS__\"\\", 3);
  EXPECT_EQ(html.find("__DESTINO__"), std::string::npos);
  EXPECT_NE(html.find(R"(var destino = "https://x.invalid/a?b=\u003c/script>\u003cb>&c=__RECUO_MS__\"\\";)"), std::string::npos)
      << html;
  EXPECT_NE(html.find("var pausa = 8000;"), std::string::npos);
  // The page's one script element ends where the template ends it.
  size_t closes = 0;
  // Stepping `p` past each match keeps `find` from returning the same one for ever.
  for (size_t p = 0; (p = html.find("</script", p)) != std::string::npos; ++p) ++closes;
  EXPECT_EQ(closes, 1u);
  for (const char* text : {"<html lang=\"pt-BR\">", "<meta charset=\"utf-8\">", "<title>ZEVA CRM</title>",
                           "<h1>Sem conexão com o ZEVA</h1>", "O app volta sozinho assim que a conexão responder.",
                           "id=\"tentar\"", "Tentar agora", "id=\"estado\" aria-live=\"polite\"",
                           "content=\"width=device-width,initial-scale=1\""})
    EXPECT_NE(html.find(text), std::string::npos) << text;
}

TEST(SemConexao, SameOrigin) {
  auto d = *net::Url::parse("https://app.zeva.example/");
  EXPECT_TRUE(mesma_origem(d, "https://app.zeva.example/x?y#z"));
  // Host case is ignored, and an explicit 443 equals the https default, so both spellings are one
  // origin.
  EXPECT_TRUE(mesma_origem(d, "https://APP.zeva.example:443/"));
  EXPECT_FALSE(mesma_origem(d, "http://app.zeva.example/"));
  EXPECT_FALSE(mesma_origem(d, "https://app.zeva.example:8443/"));
  EXPECT_FALSE(mesma_origem(d, "https://accounts.example/"));
  EXPECT_FALSE(mesma_origem(d, "about:blank"));
  // Text that does not parse as an address counts as another origin, not as an error.
  EXPECT_FALSE(mesma_origem(d, "não é url"));
}

TEST(SemConexao, FailuresShowThePageWithGrowingPausesUntilTheAppIsBack) {
  ScopedLogCapture logs;
  ComVigia v;
  EXPECT_EQ(v.main().navigations, std::vector<std::string>{producao()}) << "the watch makes the first navigation";
  const uint32_t esperado[] = {2000, 4000, 8000, 16000, 30000, 30000};
  for (uint32_t i = 0; i < 6; ++i) {
    v.falhar(producao("/painel"));
    // Read without waiting: the page is in place by the time the finished load has been played.
    // The decorations below change on the async pool and need polling.
    EXPECT_EQ(pausa_da_pagina(v.main().html), esperado[i]) << "failure " << i + 1;
    EXPECT_TRUE(logs->contains(fmt::format("[sem_conexao] falha #{} ao abrir {} (erro_web=12, http=0)", i + 1, producao("/painel"))));
  }
  EXPECT_NE(v.main().html.find("var destino = \"" + producao("/painel") + "\";"), std::string::npos);
  EXPECT_TRUE(v.decoracoes(true)) << "the offline page gets the title bar";
  EXPECT_FALSE(logs->contains("[sem_conexao] o app voltou"));

  v.carregar(producao("/painel"));
  EXPECT_TRUE(logs->contains("[sem_conexao] o app voltou"));
  EXPECT_TRUE(v.decoracoes(false));
  v.carregar(producao("/outra"));  // already back: said once
  size_t voltou = 0;
  for (const auto& l : logs->lines()) voltou += l.find("o app voltou") != std::string::npos;
  EXPECT_EQ(voltou, 1u);

  v.falhar(producao("/"), LoadError::NotResolved);
  EXPECT_EQ(pausa_da_pagina(v.main().html), 2000u) << "a success starts the pauses again";
  EXPECT_TRUE(logs->contains("[sem_conexao] falha #1 ao abrir " + producao("/") + " (erro_web=13, http=0)"));
  // An address under ".invalid" (the default build's) never loads, as the start warned: no warning here.
  for (const auto& r : logs->records())
    if (r.message.find("falha #1 ao abrir " + producao("/") + " ") != std::string::npos) {
      // The space after the address in the search keeps out the earlier first failure, whose
      // address goes on with "painel".
      EXPECT_EQ(r.level, app::origem_reservada(producao("/")) ? Level::Info : Level::Warn);
    }
}

TEST(SemConexao, ServerAnswersCancellationsAndOtherSites) {
  ScopedLogCapture logs;
  ComVigia v;
  v.falhar(producao("/a"), LoadError::Http, 404);
  v.falhar(producao("/b"), LoadError::Cancelled);
  v.falhar("https://accounts.example/entrar", LoadError::CannotConnect);
  EXPECT_TRUE(v.main().html.empty()) << "404, a cancelled load and another site leave the page alone";
  // The count still starts at #1, which shows that the three loads above were not counted as
  // failures.
  v.falhar(producao("/c"), LoadError::Http, 503);
  EXPECT_TRUE(logs->contains("[sem_conexao] falha #1 ao abrir " + producao("/c") + " (erro_web=0, http=503)"));
  EXPECT_EQ(pausa_da_pagina(v.main().html), 2000u);
  // A redirect keeps the navigation's id and watches the new address.
  uint64_t id = v.rt().play_load("main", LoadPhase::Started, producao("/d"));
  v.rt().play_load("main", LoadPhase::Redirected, producao("/e"), id);
  v.rt().play_load("main", LoadPhase::Finished, producao("/e"), id, std::nullopt, LoadError::Timeout);
  // Failure #2 names the address after the redirect, and with no success in between the count goes
  // on.
  EXPECT_TRUE(logs->contains("[sem_conexao] falha #2 ao abrir " + producao("/e") + " (erro_web=7, http=0)"));
}

TEST(SemConexao, ThePageReplacesANavigationThatShowsNothingForFifteenSeconds) {
  ScopedLogCapture logs;
  ComVigia v;
  // Content arrives in time: its watcher lets go.
  uint64_t com_conteudo = v.rt().play_load("main", LoadPhase::Started, producao("/rapida"));
  v.rt().play_load("main", LoadPhase::Committed, producao("/rapida"), com_conteudo);
  // A newer navigation takes over from one that is still waiting.
  v.rt().play_load("main", LoadPhase::Started, producao("/velha"));
  uint64_t parada = v.rt().play_load("main", LoadPhase::Started, producao("/parada"));
  // Only the watcher of the navigation still waiting sleeps: the others let go at once.
  ASSERT_TRUE(test::wait_until([&] { return v.clock().sleepers() == 1; }));
  // The wait for one sleeper comes first because a watcher that went to sleep after the clock
  // moved would miss those seconds. Fourteen seconds must show nothing; the fifteenth reaches the
  // limit.
  v.clock().advance(std::chrono::seconds(14));
  EXPECT_TRUE(v.main().html.empty());
  v.clock().advance(std::chrono::seconds(1));
  ASSERT_TRUE(test::wait_until([&] { return !v.main().html.empty(); }));
  EXPECT_NE(v.main().html.find("var destino = \"" + producao("/parada") + "\";"), std::string::npos);
  EXPECT_TRUE(logs->contains("[sem_conexao] falha #1 ao abrir " + producao("/parada") + " (sem resposta em 15s)"));
  ASSERT_TRUE(test::wait_until([&] { return v.clock().sleepers() == 0; }));
  EXPECT_TRUE(v.decoracoes(true));

  // Its late completion changes nothing; the one that got content completes as a success.
  std::string pagina = v.main().html;
  // The watcher has already counted this navigation as a failure, so its own late error must
  // neither redraw the page nor become failure #2.
  v.rt().play_load("main", LoadPhase::Finished, producao("/parada"), parada, std::nullopt, LoadError::CannotConnect);
  EXPECT_EQ(v.main().html, pagina);
  EXPECT_FALSE(logs->contains("falha #2"));
  // This navigation is older than the one that timed out, yet its success still brings the app
  // back and removes the title bar.
  v.rt().play_load("main", LoadPhase::Finished, producao("/rapida"), com_conteudo, 200);
  EXPECT_TRUE(logs->contains("[sem_conexao] o app voltou"));
  EXPECT_TRUE(v.decoracoes(false));
}

}  // namespace
}  // namespace zeva::app
