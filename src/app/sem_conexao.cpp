#include "app/sem_conexao.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "net/url.hpp"
#include "zeva_sem_conexao_page.hpp"

namespace zeva::app {
namespace {

using Estado = std::shared_ptr<EstadoSemConexao>;

// Replaces every occurrence of `what` in `text`, left to right, never looking into what it inserted.
std::string substituir(std::string_view text, std::string_view what, std::string_view by) {
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = text.find(what, pos)) != std::string_view::npos; pos = at + what.size()) {
    out.append(text.substr(pos, at - pos));
    out.append(by);
  }
  out.append(text.substr(pos));
  return out;
}

// Both placeholders in one walk over the template: an address that holds a placeholder's name stays
// as it is.
std::string preencher(std::string_view modelo, std::string_view destino, std::string_view recuo) {
  static constexpr std::string_view kDestino = "__DESTINO__", kRecuo = "__RECUO_MS__";
  std::string out;
  size_t pos = 0;
  while (pos < modelo.size()) {
    size_t a = modelo.find(kDestino, pos), b = modelo.find(kRecuo, pos);
    size_t at = std::min(a, b);
    if (at == std::string_view::npos) break;
    out.append(modelo.substr(pos, at - pos));
    out.append(at == a ? destino : recuo);
    pos = at + (at == a ? kDestino.size() : kRecuo.size());
  }
  if (pos < modelo.size()) out.append(modelo.substr(pos));
  return out;
}

bool soltar_vigia(EstadoSemConexao& st, uint64_t id) {
  std::lock_guard lk(st.vigiada_mu);
  if (st.vigiada != id) return false;
  st.vigiada.reset();
  st.vigia.request_stop();  // its watcher has nothing left to wait for
  return true;
}

std::optional<std::string> tirar_navegacao(EstadoSemConexao& st, uint64_t id) {
  std::lock_guard lk(st.navegacoes_mu);
  auto it = st.navegacoes.find(id);
  if (it == st.navegacoes.end()) return std::nullopt;
  std::string endereco = std::move(it->second);
  st.navegacoes.erase(it);
  return endereco;
}

// The window shell is reached from the async pool, never from the handler that asked.
void pedir_decoracoes(const shell::AppHandle& app, EstadoSemConexao& st, bool on) {
  std::weak_ptr<shell::AppCore> weak = app.core();
  std::shared_ptr<EstadoSemConexao::Decoracoes> ordem = st.decoracoes;
  const uint64_t numero = ordem->pedidas.fetch_add(1) + 1;
  app.runtime().spawn([weak, janela = st.janela, on, ordem, numero] {
    auto core = weak.lock();
    if (!core) return;
    std::lock_guard lk(ordem->mu);
    if (numero < ordem->aplicada) return;  // a newer switch already ran
    ordem->aplicada = numero;
    if (auto r = shell::Window(core, janela).set_decorations(on); !r)
      logf(Level::Warn, kSemConexaoAlvo, "[sem_conexao] set_decorations({}) falhou: {}", on, r.error());
  });
}

std::string pagina_sem_conexao(const shell::AppHandle& app, EstadoSemConexao& st, const std::string& endereco,
                               const std::string& motivo) {
  uint32_t n = st.falhas.fetch_add(1) + 1;
  // An address under ".invalid" never loads: the start's warning already says so.
  logf(net::under_invalid_domain(endereco) ? Level::Info : Level::Warn, kSemConexaoAlvo,
       "[sem_conexao] falha #{} ao abrir {} ({})", n, endereco, motivo);
  pedir_decoracoes(app, st, true);
  st.pagina_a_caminho = true;
  return preencher_pagina_sem_conexao(endereco, n);
}

void vigiar(const shell::AppHandle& app, const Estado& st, uint64_t id, std::stop_token solta) {
  // The thread holds neither the application nor the state: it must never be the one that ends them.
  std::weak_ptr<shell::AppCore> weak_app = app.core();
  std::weak_ptr<EstadoSemConexao> weak_st = st;
  auto clock = app.runtime().clock_ptr();
  // Woken early when its navigation settles, a newer one takes over, or the state goes: a watcher never
  // outlives what it waits for.
  std::thread([weak_app, weak_st, clock, id, solta = std::move(solta)] {
    set_current_thread_name("zeva-sem-conexao");
    if (!clock->sleep_for(kSemConexaoPrazo, solta)) return;
    auto core = weak_app.lock();
    auto st = weak_st.lock();
    if (!core || !st || !soltar_vigia(*st, id)) return;
    auto endereco = tirar_navegacao(*st, id);
    if (!endereco) return;
    shell::AppHandle app(core);
    std::string html = pagina_sem_conexao(app, *st, *endereco, fmt::format("sem resposta em {}s", kSemConexaoPrazo.count()));
    std::string janela = st->janela;
    app.run_on_ui([core, janela, html = std::move(html)] { (void)shell::Window(core, janela).load_html(html); });
  }).detach();
}

void navegacao_iniciada(const shell::AppHandle& app, const Estado& st, uint64_t id, const std::string& endereco) {
  // Other sites, the offline page itself and blank pages are never watched.
  if (!mesma_origem(st->destino, endereco)) return;
  {
    std::lock_guard lk(st->navegacoes_mu);
    st->navegacoes[id] = endereco;  // a redirect replaces the address under the same id
  }
  std::stop_token solta;
  {
    std::lock_guard lk(st->vigiada_mu);
    st->vigia.request_stop();  // the watcher of an earlier navigation
    st->vigia = std::stop_source();
    st->vigiada = id;
    solta = st->vigia.get_token();
  }
  vigiar(app, st, id, std::move(solta));
}

void navegacao_concluida(const shell::AppHandle& app, const Estado& st, const shell::PageLoadEvent& ev) {
  soltar_vigia(*st, ev.navigation);
  auto endereco = tirar_navegacao(*st, ev.navigation);
  if (!endereco) return;  // another origin, or already settled by its watcher
  ConclusaoDaNavegacao c = conclusao_do_evento(ev);
  switch (decidir_conclusao(c)) {
    case Desfecho::Nada:
      return;
    case Desfecho::Voltou:
      if (st->falhas.exchange(0) != 0) {
        log(Level::Info, kSemConexaoAlvo, "[sem_conexao] o app voltou");
        pedir_decoracoes(app, *st, false);
      }
      return;
    case Desfecho::Falha: {
      std::string html = pagina_sem_conexao(app, *st, *endereco, fmt::format("erro_web={}, http={}", c.erro_web, c.http));
      (void)shell::Window(app.core(), ev.webview).load_html(html);
      return;
    }
  }
}

void ao_carregar(const shell::AppHandle& app, const Estado& st, const shell::PageLoadEvent& ev) {
  switch (ev.phase) {
    case shell::LoadPhase::Started:
    case shell::LoadPhase::Redirected:
      navegacao_iniciada(app, st, ev.navigation, ev.url);
      break;
    case shell::LoadPhase::Committed:
      // Content is arriving (the runtime shows no error page of its own): the 15-second watch is over.
      soltar_vigia(*st, ev.navigation);
      break;
    case shell::LoadPhase::Finished:
      navegacao_concluida(app, st, ev);
      // The load that replaced a failed one ends first, with its error; the offline page's own load
      // is the next to end well.
      if (ev.error == shell::LoadError::None && st->pagina_a_caminho.exchange(false) && st->pagina_mostrada)
        st->pagina_mostrada(app);
      break;
  }
}

}  // namespace

ConclusaoDaNavegacao conclusao_do_evento(const shell::PageLoadEvent& ev) {
  const int http = ev.http_status.value_or(0);
  switch (ev.error) {
    case shell::LoadError::None:
      return {true, kErroWebDesconhecido, http};
    case shell::LoadError::Http:
      return {!(http >= 400 && http <= 499), kErroWebDesconhecido, http};
    case shell::LoadError::Cancelled:
      return {false, kErroWebCancelado, http};
    case shell::LoadError::NotResolved:
      return {false, kErroWebNaoResolveu, http};
    case shell::LoadError::CannotConnect:
      return {false, kErroWebSemConexao, http};
    case shell::LoadError::Timeout:
      return {false, kErroWebTempoEsgotado, http};
    case shell::LoadError::Tls:
      return {false, kErroWebCertificado, http};
    case shell::LoadError::Network:
      return {false, kErroWebInalcancavel, http};
    case shell::LoadError::Other:
      break;
  }
  return {false, kErroWebDesconhecido, http};
}

Desfecho decidir_conclusao(const ConclusaoDaNavegacao& c) {
  const bool h5xx = c.http >= 500 && c.http <= 599;
  const bool h4xx = c.http >= 400 && c.http <= 499;
  const bool cancelado = c.erro_web == kErroWebCancelado;
  if (c.sucesso) {
    if (h5xx) return cancelado ? Desfecho::Nada : Desfecho::Falha;
    return Desfecho::Voltou;
  }
  if (cancelado || h4xx) return Desfecho::Nada;
  return Desfecho::Falha;
}

uint32_t recuo_ms(uint32_t falha) {
  uint32_t n = falha == 0 ? 1 : falha;
  return std::min<uint32_t>(2000u << std::min<uint32_t>(n - 1, 4), 30000);
}

bool mesma_origem(const net::Url& destino, std::string_view endereco) {
  auto u = net::Url::parse(endereco);
  return u && destino.same_origin(*u);
}

std::string preencher_pagina_sem_conexao(std::string_view endereco, uint32_t falha) {
  // Inside a script element, "<" could close it ("</script>"): the JSON escape keeps the value.
  std::string destino = substituir(json_dump(Json(std::string(endereco))), "<", "\\u003c");
  return preencher(page::kPaginaSemConexao, destino, std::to_string(recuo_ms(falha)));
}

Result<void> sem_conexao_instalar(const shell::AppHandle& app, const std::string& janela, const net::Url& destino,
                                  std::function<void(const shell::AppHandle&)> pagina_mostrada) {
  auto w = app.window(janela);
  if (!w) return fail(fmt::format("window `{}` not found", janela));
  auto st = std::make_shared<EstadoSemConexao>();
  st->janela = janela;
  st->destino = destino;
  st->pagina_mostrada = std::move(pagina_mostrada);
  app.subscribe_page_load(janela, [st](const shell::AppHandle& a, const shell::PageLoadEvent& ev) { ao_carregar(a, st, ev); });
  if (auto r = w->navigate(destino.href()); !r)
    logf(Level::Error, kSemConexaoAlvo, "[sem_conexao] vigia de navegação indisponível ({}), abrindo sem ela", r.error());
  return {};
}

}  // namespace zeva::app
