#include "scraper/scraper_commands.hpp"

#include <fmt/format.h>

#include <atomic>

#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/states.hpp"

namespace zeva::scraper {
namespace {

using Politica = std::shared_ptr<const PoliticaDeScraper>;

void marcar_fora_da_tela(const shell::AppHandle& app, const std::string& label, bool fora) {
  auto st = app.try_state<shell::JanelasForaDaTela>();
  if (!st) return;
  std::lock_guard lk(st->mu);
  if (fora) st->labels.insert(label); else st->labels.erase(label);
}

bool janela_esta_fora_da_tela(const shell::AppHandle& app, const std::string& label) {
  auto st = app.try_state<shell::JanelasForaDaTela>();
  if (!st) return false;
  std::lock_guard lk(st->mu);
  return st->labels.count(label) > 0;
}

// The engine of this platform keeps no passwords for its pages: said once, the window works without.
void ligar_salvar_senha() {
  static std::atomic<bool> dito{false};
  if (!dito.exchange(true))
    log(Level::Warn, kAlvoDoScraper, "[scraper] o salvar senha não ligou: password saving is not available in this runtime");
}

config::WindowConfig configuracao_da_janela(const std::string& label, const std::string& board, const net::Url& url,
                                            bool fora_da_tela) {
  config::WindowConfig c;
  c.label = label;
  c.url = url.href();
  c.title = fmt::format("ZEVA Scraper — {}", board);
  c.width = 1200;
  c.height = 800;
  c.min_width = 900;
  c.min_height = 600;
  c.resizable = true;
  c.decorations = true;
  c.user_agent = std::string(kUserAgentDoScraper);
  c.incognito = board == kBoardIsento;
  if (fora_da_tela) {
    c.x = kPosicaoEstacionada;
    c.y = kPosicaoEstacionada;
    c.visible = false;
    c.focus = false;
    c.skip_taskbar = true;
  } else {
    c.visible = false;  // shown and focused once built
  }
  return c;
}

shell::WindowHooks ganchos_da_janela(const Politica& p, const std::string& board, const std::string& label) {
  shell::WindowHooks h;
  h.new_window = [p, board, label](const shell::AppHandle& app, const shell::NewWindowRequest& q) {
    switch (destino_do_popup(*p, board, q.url)) {
      case DestinoDoPopup::JanelaDeLogin:
        return janela_esta_fora_da_tela(app, label) ? shell::NewWindowDecision::Deny : shell::NewWindowDecision::Allow;
      case DestinoDoPopup::MesmaJanela:
        return shell::NewWindowDecision::OpenInOpener;
      case DestinoDoPopup::Recusar:
        break;
    }
    logf(Level::Info, kAlvoDoScraper, "[scraper] popup de '{}' recusado: {}", board, q.url);
    return shell::NewWindowDecision::Deny;
  };
  h.navigation = [p, board](const shell::AppHandle&, const shell::NavigationRequest& q) {
    if (navegacao_permitida(*p, board, q.url)) return true;
    logf(Level::Warn, kAlvoDoScraper, "[scraper] janela '{}' não vai a {}: fora da allowlist", board, q.url);
    return false;
  };
  if (board != kBoardIsento) {
    // A page that loaded, reported with the address it committed. Failed and stopped loads committed
    // nothing and report nothing.
    h.page_load = [board](const shell::AppHandle& app, const shell::PageLoadEvent& ev) {
      if (ev.phase != shell::LoadPhase::Finished) return;
      if (ev.error != shell::LoadError::None && ev.error != shell::LoadError::Http) return;
      Json payload = Json::object();
      payload["boardKey"] = board;
      payload["pagina"] = pagina_do_evento(ev.url);
      app.emit(kEventoDePagina, payload);
    };
  }
  return h;
}

std::optional<shell::Window> janela(const shell::AppHandle& app, const std::string& board) {
  return app.window(rotulo_de(board));
}

}  // namespace

Result<Json> abrir_janela_de_scraper(const shell::AppHandle& app, const Politica& p, const std::string& board,
                                     const std::string& url, bool fora_da_tela) {
  if (!board_key_valida(board)) return fail(std::string("board_key invalido"));
  const std::string label = rotulo_de(board);
  auto destino = TRY(validar_url_de_scraper(app.runtime(), *p, board, url));

  if (auto w = app.window(label)) {
    // The window keeps its page; only where it sits changes.
    marcar_fora_da_tela(app, label, fora_da_tela);
    if (fora_da_tela) {
      (void)w->set_position({kPosicaoEstacionada, kPosicaoEstacionada});
    } else {
      (void)w->center();
      (void)w->set_skip_taskbar(false);
      (void)w->show();
      (void)w->set_focus();
    }
    return info_da_janela(label, url, board, false);
  }

  marcar_fora_da_tela(app, label, fora_da_tela);
  auto w = app.create_window(configuracao_da_janela(label, board, destino, fora_da_tela), {script_de_captura()},
                             ganchos_da_janela(p, board, label));
  if (!w) return fail(fmt::format("Falha ao criar webview: {}", w.error()));
  if (board != kBoardIsento) ligar_salvar_senha();
  if (fora_da_tela) {
    (void)w->set_position({kPosicaoEstacionada, kPosicaoEstacionada});
  } else {
    (void)w->show();
    (void)w->set_focus();
  }
  return info_da_janela(label, url, board, true);
}

std::vector<std::string> listar_janelas_de_scraper(const shell::AppHandle& app) {
  std::vector<std::string> out;
  for (const auto& l : app.window_labels())
    if (starts_with(l, kPrefixoDoRotulo)) out.push_back(l.substr(kPrefixoDoRotulo.size()));
  return out;
}

void registrar_janelas_de_scraper(shell::CommandRegistry& reg, PoliticaDeScraper politica) {
  auto p = std::make_shared<const PoliticaDeScraper>(std::move(politica));

  reg.add("open_scraper_window", [p](shell::CommandCall& c) -> shell::CommandResult {
    auto board = TRY(c.args().text("boardKey"));
    auto url = TRY(c.args().text("url"));
    auto fora = TRY(c.args().opt_bool("offscreen")).value_or(false);
    return TRY(abrir_janela_de_scraper(c.app(), p, board, url, fora));
  });

  reg.add("navigate_scraper_window", [p](shell::CommandCall& c) -> shell::CommandResult {
    auto board = TRY(c.args().text("boardKey"));
    auto url = TRY(c.args().text("url"));
    auto w = janela(c.app(), board);
    if (!w) return fail(fmt::format("Janela '{}' nao existe. Chame open_scraper_window primeiro.", board));
    auto destino = TRY(validar_url_de_scraper(c.app().runtime(), *p, board, url));
    if (auto r = w->navigate(destino.href()); !r) return fail(fmt::format("Falha ao navegar: {}", r.error()));
    return Json(nullptr);
  });

  reg.add("close_scraper_window", [](shell::CommandCall& c) -> shell::CommandResult {
    auto board = TRY(c.args().text("boardKey"));
    if (auto w = janela(c.app(), board)) TRY_VOID(w->close());
    return Json(nullptr);
  });

  reg.add("evaluate_in_scraper_window", [p](shell::CommandCall& c) -> shell::CommandResult {
    auto board = TRY(c.args().text("boardKey"));
    auto script = TRY(c.args().text("script"));
    auto w = janela(c.app(), board);
    if (!w) return fail(fmt::format("Janela de scraper '{}' nao existe. Chame open_scraper_window primeiro.", board));
    auto endereco = w->url();
    if (!endereco) return fail(fmt::format("URL da janela: {}", endereco.error()));
    TRY_VOID(conferir_endereco_da_janela(*p, board, *endereco));
    if (auto r = w->eval(script); !r) return fail(fmt::format("Falha ao executar script: {}", r.error()));
    return Json(nullptr);
  });

  reg.add("inject_scraper_preload", [p](shell::CommandCall& c) -> shell::CommandResult {
    auto board = TRY(c.args().text("boardKey"));
    auto preload = TRY(c.args().text("preloadScript"));
    auto w = janela(c.app(), board);
    if (!w) return fail(fmt::format("Janela de scraper '{}' nao existe", board));
    auto endereco = w->url();
    if (!endereco) return fail(fmt::format("URL da janela: {}", endereco.error()));
    TRY_VOID(conferir_endereco_da_janela(*p, board, *endereco));
    if (auto r = w->eval(embrulhar_preload(preload)); !r) return fail(fmt::format("Falha ao injetar preload: {}", r.error()));
    return Json(nullptr);
  });

  reg.add("list_scraper_windows", [](shell::CommandCall& c) -> shell::CommandResult {
    return Json(listar_janelas_de_scraper(c.app()));
  });
}

}  // namespace zeva::scraper
