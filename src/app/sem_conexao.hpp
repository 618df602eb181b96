// The offline page of "main": the window's navigations to the frontend's origin are watched; when one
// fails (no network, name not resolved, refused, TLS, a 5xx answer) or shows nothing for 15 seconds,
// the web view gets a built-in page instead, which probes the service's health address with growing
// pauses and goes back to the failed address as soon as anything answers. While that page is up the
// frameless window gets its title bar and border.
//
// Threads: the page-load handler runs on the UI thread; each watched navigation has a watcher thread
// sleeping on the program's clock; the decorations switch is a task of the async pool. The two
// tables each have their own lock and no path holds both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "net/url.hpp"
#include "shell/app.hpp"

namespace zeva::app {

inline constexpr std::chrono::seconds kSemConexaoPrazo{15};
inline constexpr std::string_view kSemConexaoAlvo = "zeva_crm_lib::sem_conexao";

// How a navigation ended, in the numbering of the log's "erro_web={}": 0 unknown, 5 certificate not
// valid, 6 server unreachable, 7 timeout, 12 cannot connect, 13 name not resolved, 14 cancelled.
enum ErroWeb : int {
  kErroWebDesconhecido = 0,
  kErroWebCertificado = 5,
  kErroWebInalcancavel = 6,
  kErroWebTempoEsgotado = 7,
  kErroWebSemConexao = 12,
  kErroWebNaoResolveu = 13,
  kErroWebCancelado = 14,
};

struct ConclusaoDaNavegacao {
  bool sucesso = false;
  int erro_web = kErroWebDesconhecido;
  int http = 0;
};
// A finished load as the decision reads it. A 4xx answer is an unsuccessful load whose server page
// stays; a 5xx answer is a successful load that the decision still treats as the service being down.
ConclusaoDaNavegacao conclusao_do_evento(const shell::PageLoadEvent& ev);

enum class Desfecho { Nada, Voltou, Falha };
Desfecho decidir_conclusao(const ConclusaoDaNavegacao& c);

// The first pause that the page gets for failure number n (1, 2, ...): 2 s doubled per failure, at
// most 30 s.
uint32_t recuo_ms(uint32_t falha);

// Whether the address parses and has the destination's origin (scheme, host, port with defaults).
bool mesma_origem(const net::Url& destino, std::string_view endereco);

// The template filled in one pass: __DESTINO__ by the address as a JSON string whose "<" are written
// \u003c, __RECUO_MS__ by the pause for failure number n.
std::string preencher_pagina_sem_conexao(std::string_view endereco, uint32_t falha);

struct EstadoSemConexao {
  std::string janela;
  net::Url destino;

  std::mutex navegacoes_mu;
  std::map<uint64_t, std::string> navegacoes;  // watched navigations still open: id -> address
  std::mutex vigiada_mu;
  std::optional<uint64_t> vigiada;              // the latest watched navigation waiting for content
  std::stop_source vigia;                       // wakes the latest watcher once its navigation is settled
  std::atomic<uint32_t> falhas{0};              // offline pages shown since the last good load
  // The offline page was put in the window: the next load that finishes well is it, on screen.
  std::atomic<bool> pagina_a_caminho{false};
  std::function<void(const shell::AppHandle&)> pagina_mostrada;

  // Title-bar switches run on the async pool, whose threads may take them in any order: each carries
  // its number, and one older than the last applied is dropped, so the latest request always wins.
  // Only the pool's tasks take the mutex (the UI thread, which they wait on, only counts).
  struct Decoracoes {
    std::atomic<uint64_t> pedidas{0};
    std::mutex mu;
    uint64_t aplicada = 0;
  };
  std::shared_ptr<Decoracoes> decoracoes = std::make_shared<Decoracoes>();

  // The state going wakes the latest watcher (earlier ones were woken when they were replaced).
  ~EstadoSemConexao() {
    std::lock_guard lk(vigiada_mu);
    vigia.request_stop();
  }
};

// Attaches the watch to the window's page-load events and navigates it to the destination. Fails when
// the window does not exist; a failed first navigation is logged, and the watch stays.
// `pagina_mostrada` runs on the UI thread each time an offline page has finished loading in the
// window (the engine reports no address of the destination for it: a failed load leaves the address
// reset, and the page itself has none).
Result<void> sem_conexao_instalar(const shell::AppHandle& app, const std::string& janela, const net::Url& destino,
                                  std::function<void(const shell::AppHandle&)> pagina_mostrada = {});

}  // namespace zeva::app
