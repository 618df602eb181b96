/*
 * Decides which camera children run below normal priority and keeps the record of who lowered
 * them. monitor_garantir_governador registers the periodic subscription, aplicar_governador
 * performs one step, and the page's commands enter through the two `_corpo` functions. The steps
 * and the page's manual changes both go through mudar_prioridade and meet in `reduzidos`, under
 * `reduzidos_mu`, where the stored boolean keeps the governor off the page's entries.
 */
#include "cftv/governador.hpp"

#include <algorithm>

#include "cftv/monitor.hpp"
#include "cftv/processos_das_cameras.hpp"
#include "shell/modules/store.hpp"

namespace zeva::cftv {
namespace {

std::shared_ptr<platform::ProcessPriority> prioridades(const shell::AppHandle& app) {
  auto ambiente = app.try_state<AmbienteDoMonitor>();
  return ambiente && ambiente->prioridade ? ambiente->prioridade : platform::system_process_priority();
}

bool eh_camera(const std::vector<ProcessoDeCamera>& cameras, uint32_t pid) {
  return std::any_of(cameras.begin(), cameras.end(), [pid](const ProcessoDeCamera& c) { return c.pid == pid; });
}

}  // namespace

bool eh_papel_de_camera(std::string_view tipo) { return tipo == "hls" || tipo == "nuvem" || tipo == "gravar"; }

void carregar_monitor_json(const shell::AppHandle& app) {
  auto estado = app.state<shell::EstadoMonitor>();
  bool ligado = true;
  if (auto store = app.store(kArquivoDoMonitor)) {
    auto v = (*store)->get(std::string(kChaveGovernadorLigado));
    ligado = !(v && v->is_boolean() && !v->get<bool>());
  }
  estado->governador = ligado;
}

// The flag is set before anything else because both branches read it: monitor_garantir_governador
// returns at once while it is false, and aplicar_governador lowers nothing once it is false.
bool monitor_governador_corpo(const shell::AppHandle& app, shell::EstadoMonitor& estado, bool ligado) {
  estado.governador = ligado;
  if (auto store = app.store(kArquivoDoMonitor)) {
    (*store)->set(std::string(kChaveGovernadorLigado), ligado);
    (void)(*store)->save();  // the switch holds for this run either way
  }
  if (ligado) {
    monitor_garantir_governador(app);
  } else {
    aplicar_governador(app, NivelDeCarga::Normal);
  }
  return ligado;
}

Result<void> monitor_prioridade_corpo(const shell::AppHandle& app, shell::EstadoMonitor& estado, uint32_t pid, bool reduzir) {
  // Both refusals come before the map is touched, so `reduzidos` records only changes that the
  // system accepted.
  if (!eh_camera(cameras_do_programa(app), pid)) return fail(std::string(kErroNaoECamera));
  if (!mudar_prioridade(app, pid, reduzir)) return fail(std::string(kErroPrioridade));
  std::lock_guard lk(estado.reduzidos_mu);
  if (reduzir) {
    // Overwrites a false left by the governor, so a child it had lowered now belongs to the page
    // and later steps will not restore it.
    estado.reduzidos[pid] = true;
  } else {
    estado.reduzidos.erase(pid);
  }
  return {};
}

void monitor_garantir_governador(const shell::AppHandle& app) {
  auto estado = app.state<shell::EstadoMonitor>();
  if (!estado->governador) return;
  {
    std::lock_guard lk(estado->assinaturas_mu);
    const auto& lista = estado->assinaturas;
    // Id 0 marks the internal subscription; finding it makes repeated calls harmless, so each
    // camera start may call this.
    if (std::any_of(lista.begin(), lista.end(), [](const shell::Assinatura& a) { return a.id == 0; })) return;
  }
  shell::Assinatura interna;
  interna.intervalo = kIntervaloDoGovernador;
  interna.proxima = app.runtime().clock().now_steady();
  interna.id = 0;
  interna.detalhe = false;
  monitor_start(app, std::move(interna));
}

void aplicar_governador(const shell::AppHandle& app, NivelDeCarga nivel) {
  auto estado = app.state<shell::EstadoMonitor>();
  // Saturation alone is not enough: with the switch off this is false, and the step can only
  // restore.
  const bool reduzir = nivel == NivelDeCarga::Saturada && estado->governador;
  std::lock_guard lk(estado->reduzidos_mu);
  auto& reduzidos = estado->reduzidos;
  for (const auto& c : cameras_do_programa(app)) {
    if (!eh_papel_de_camera(c.tipo)) continue;
    auto it = reduzidos.find(c.pid);
    // A pid already in the map is left alone, whoever lowered it. Example: "gravar" pid 40 under
    // Saturada becomes {40: false}; at Normal it is restored and erased. Had the page stored {40:
    // true}, neither branch would act.
    if (reduzir && it == reduzidos.end()) {
      // A failure records nothing: the next step tries again.
      if (mudar_prioridade(app, c.pid, true)) reduzidos[c.pid] = false;
    } else if (!reduzir && it != reduzidos.end() && !it->second) {
      (void)mudar_prioridade(app, c.pid, false);  // best effort: see platform/priority.hpp
      reduzidos.erase(it);
    }
  }
  // Children that ended, or were replaced by a restart, leave the map.
  const auto agora = cameras_do_programa(app);
  // Compares with every listed camera rather than the three governed kinds, so a live stream
  // lowered by hand keeps its entry while it runs.
  std::erase_if(reduzidos, [&](const auto& par) { return !eh_camera(agora, par.first); });
}

bool mudar_prioridade(const shell::AppHandle& app, uint32_t pid, bool reduzir) {
  const auto classe = reduzir ? platform::PriorityClass::BelowNormal : platform::PriorityClass::Normal;
  auto ambiente = app.try_state<AmbienteDoMonitor>();
  if (ambiente && ambiente->cameras) {
    // A test's list of cameras: nothing of the program's own to hold.
    if (!eh_camera(ambiente->cameras(app), pid)) return false;
    return static_cast<bool>(prioridades(app)->set(pid, classe));
  }
  // The change happens under the camera table's lock while the child has not been waited for, so the
  // pid cannot have passed to another process between the lookup and the change.
  auto prioridade = prioridades(app);
  return com_filho_de_camera(*app.state<shell::EstadoCftv>(), pid,
                             [&](platform::Child&) { return static_cast<bool>(prioridade->set(pid, classe)); });
}

}  // namespace zeva::cftv
