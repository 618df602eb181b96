/*
 * Asks Apple's device service which phones are connected now, and watches it for phones that come
 * and go. A listing opens its own connection and merges the entries by udid. The watch hands its
 * connection to a detached thread, which turns the service's events into calls of the given
 * function. One atomic flag ties starting, running and ending together, so that two watches never
 * run side by side.
 */
#include "celular/presenca.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "celular/aparelho_no_cabo.hpp"
#include "celular/log_celular.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace zeva::celular {

namespace {

std::atomic<bool> g_vigia_ativa{false};

void laco_da_vigia(tevrin::UsbmuxdClient cliente, const std::function<void(const EventoDoAparelho&)>& emitir) {
  auto ouvinte = std::move(cliente).listen();
  if (!ouvinte) return;
  for (;;) {
    auto item = ouvinte->next_event();
    // A failed read and an end of the stream both end the watch, and neither is reported through
    // `emitir`.
    if (!item || !*item) return;
    const tevrin::UsbmuxdDeviceEvent& e = **item;
    EventoDoAparelho evento;
    evento.chegou = e.kind == tevrin::UsbmuxdDeviceEvent::Kind::Attached;
    evento.pelo_cabo = evento.chegou && pelo_cabo(e.record);
    emitir(evento);
  }
}

}  // namespace

Result<EstadoDoCelular> estado_do_celular() {
  EstadoDoCelular estado;
  auto servico = abrir_servico_da_apple();
  if (!servico) return estado;
  auto lista = servico->cliente.list_devices();
  if (!lista) return fail(lista.error().display());
  estado.servico_apple = true;
  for (const auto& r : *lista) {
    auto it = std::find_if(estado.aparelhos.begin(), estado.aparelhos.end(),
                           [&](const AparelhoConectado& a) { return a.udid == r.udid; });
    // A phone seen first without the cable and then with it stays one entry, whose flag turns
    // true; in the opposite order the flag stays true.
    if (it == estado.aparelhos.end()) {
      estado.aparelhos.push_back(AparelhoConectado{r.udid, pelo_cabo(r)});
    } else if (pelo_cabo(r)) {
      it->pelo_cabo = true;
    }
  }
  return estado;
}

bool vigiar_celular(std::function<void(const EventoDoAparelho&)> emitir) {
  // Testing and setting in one step lets just one of two simultaneous calls go on to open the
  // service.
  if (g_vigia_ativa.exchange(true)) return true;
  auto servico = abrir_servico_da_apple();
  if (!servico) {
    g_vigia_ativa = false;
    return false;
  }
  // std::thread throws when no thread can be made; the flag must then be released, or later calls
  // would answer true with no watch running.
  try {
    std::thread([cliente = std::move(servico->cliente), emitir = std::move(emitir)]() mutable {
      set_current_thread_name("celular-vigia");
      laco_da_vigia(std::move(cliente), emitir);
      g_vigia_ativa = false;
    }).detach();
  } catch (const std::system_error& e) {
    logf(Level::Warn, LOG_CELULAR, "[celular] a vigia do cabo não começou: {}", e.what());
    g_vigia_ativa = false;
    return false;
  }
  return true;
}

bool vigia_ativa() { return g_vigia_ativa.load(); }

}  // namespace zeva::celular
