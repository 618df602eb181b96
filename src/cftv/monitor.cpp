/*
 * Samples the machine's load and the program's processes on one background thread and sends each
 * sample to the subscriptions that are due. monitor_start adds a subscription to the shared
 * EstadoMonitor and starts the thread when none is running; Amostrador then sleeps until the
 * earliest due time, measures once for all that are due, and ends when the list is empty. The list
 * is guarded by assinaturas_mu, and `rodando` is cleared under that same lock, so a subscription
 * is not left waiting on a thread that is ending. Subscription id 0 belongs to the governor: when
 * it is due, the pass also applies the governor.
 */
#include "cftv/monitor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "cftv/governador.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace zeva::cftv {
namespace {

// Moves the subscriptions for which `sai` holds from `lista` into `fora`, keeping the others in order.
// The caller drops `fora` after releasing the lock: dropping a channel tells its page.
template <class Pred>
void tirar_assinaturas(std::vector<shell::Assinatura>& lista, std::vector<shell::Assinatura>& fora, Pred sai) {
  for (auto it = lista.begin(); it != lista.end();) {
    // Asked once for each subscription, which matters because one caller's predicate sends the
    // sample as it decides.
    if (sai(*it)) {
      fora.push_back(std::move(*it));
      it = lista.erase(it);
    } else {
      ++it;
    }
  }
}

using shell::Assinatura;
using shell::EstadoMonitor;

uint64_t ms_desde_1970(SystemTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Built on the subscriber's thread, then used by the sampling thread alone, so its own fields need
// no lock; what it shares with other threads is in estado_.
class Amostrador {
 public:
  Amostrador(const shell::AppHandle& app, std::shared_ptr<EstadoMonitor> estado)
      : app_(app.core()), estado_(std::move(estado)), clock_(app.runtime().clock_ptr()) {
    auto ambiente = app.try_state<AmbienteDoMonitor>();
    // An AmbienteDoMonitor in the application's state can supply its own source of readings;
    // otherwise the platform's is used.
    fonte_ = ambiente && ambiente->nova_fonte ? ambiente->nova_fonte() : platform::make_system_info();
    const uint64_t n = fonte_->logical_processors();
    // At least 1, because each process's CPU reading is divided by it.
    nucleos_ = n == 0 ? 1 : n;
  }

  void rodar() {
    for (;;) {
      std::vector<uint64_t> devidas;
      bool detalhe = false;
      {
        // 1-4: under the subscription lock, which is never held while measuring.
        std::unique_lock lk(estado_->assinaturas_mu);
        auto& lista = estado_->assinaturas;
        if (lista.empty()) {
          estado_->rodando = false;  // under the lock: a new subscription either is seen or starts a thread
          return;
        }
        const SteadyTime agora = clock_->now_steady();
        SteadyTime proxima = SteadyTime::max();
        for (const auto& a : lista) {
          if (a.proxima <= agora) devidas.push_back(a.id);
          proxima = std::min(proxima, a.proxima);
        }
        if (devidas.empty()) {
          // The wait releases the lock and ends at the earliest due time or on a notification.
          // Either way the loop reads the list afresh, since subscriptions may have come or gone.
          estado_->acordar.wait_until(lk, *clock_, proxima);
          continue;
        }
        for (auto& a : lista) {
          if (a.proxima > agora) continue;
          // One due subscription asking for detail makes the whole pass detailed, and every due
          // subscription receives that same record.
          detalhe = detalhe || a.detalhe;
          a.proxima = agora + a.intervalo;  // from this pass's start: no catching up
        }
      }
      // The application is held strongly only for the length of one pass.
      auto core = app_.lock();
      if (!core) return encerrar_sem_aplicativo();
      passar(shell::AppHandle(std::move(core)), devidas, detalhe);
    }
  }

 private:
  // The application has ended: no page can receive anything, so every subscription goes (their
  // channels are released outside the lock) and the thread ends.
  void encerrar_sem_aplicativo() {
    std::vector<Assinatura> fora;
    {
      std::lock_guard lk(estado_->assinaturas_mu);
      fora.swap(estado_->assinaturas);
      estado_->rodando = false;
    }
  }

  // 5-16: one pass, for the subscriptions that are due.
  void passar(const shell::AppHandle& app, const std::vector<uint64_t>& devidas, bool detalhe) {
    // 5.
    const auto cameras = cameras_do_programa(app);
    std::map<uint32_t, bool> reduzidos;
    {
      std::lock_guard lk(estado_->reduzidos_mu);
      // Copied so that this lock is not held while measuring, and so that the count and the
      // per-process marks of one sample agree.
      reduzidos = estado_->reduzidos;
    }
    const bool governador = estado_->governador.load();
    const SteadyTime t = clock_->now_steady();

    // 6. At most one refresh of the process list.
    bool passada_de_detalhe = false;
    // The full refresh runs at most once per kDetalheACada. A detail request that comes sooner
    // falls to the branch below, which rereads the process list only when the tree is missing or
    // older than kListaACada.
    if (detalhe && (!detalhe_em_ || t - *detalhe_em_ >= kDetalheACada)) {
      fonte_->refresh_all_processes();
      passada_de_detalhe = true;
      refazer_arvore();
    } else if (!arvore_em_ || t - *arvore_em_ >= kListaACada) {
      fonte_->refresh_process_list();
      refazer_arvore();
    }

    // 7. The program's tree, then the camera children not already in it.
    std::vector<uint32_t> rastreados = arvore_;
    {
      // insert() answers false for a pid already in the tree or listed twice, so no process is
      // counted double in the totals.
      std::unordered_set<uint32_t> ja(arvore_.begin(), arvore_.end());
      for (const auto& c : cameras)
        if (ja.insert(c.pid).second) rastreados.push_back(c.pid);
    }

    // 8.
    fonte_->refresh_cpu();
    fonte_->refresh_memory();
    // A full refresh has already read these processes.
    if (!passada_de_detalhe) fonte_->refresh_processes(rastreados);
    if (primeira_passada_) {
      primeira_passada_ = false;
      // CPU use is measured between two readings, so the first pass takes a second one after a
      // short pause. The subscription lock is not held here, so pages can subscribe and cancel
      // meanwhile.
      clock_->sleep_for(kPrimeiraLeitura);
      fonte_->refresh_cpu();
      fonte_->refresh_processes(rastreados);
    }

    // 9-10.
    const float cpu = limitar_pct(fonte_->cpu_usage());
    const uint64_t ram_total = fonte_->total_memory();
    const uint64_t ram_disponivel = fonte_->available_memory();
    const float livre = ram_livre_pct(ram_total, ram_disponivel);
    // The pass's level is judged relative to the level held so far and then goes through
    // confirmacao_. Its answer, not the raw level, is what the sample, the governor and the
    // announcement use.
    const NivelDeCarga nivel = confirmacao_.passar(nivel_da_passada(confirmacao_.atual(), cpu, livre));

    // 11.
    AmostraDoMonitor amostra;
    amostra.nucleos = nucleos_;
    amostra.cpu_pct = cpu;
    amostra.ram_total = ram_total;
    amostra.ram_disponivel = ram_disponivel;
    amostra.nivel = nivel;
    amostra.governador_ligado = governador;
    amostra.governador_reduzidos = reduzidos.size();
    const uint32_t proprio = fonte_->own_pid();
    for (uint32_t pid : rastreados) {
      const platform::ProcessInfo* p = fonte_->process(pid);
      if (!p) continue;  // ended since the list was read
      ProcessoMonitorado m;
      m.pid = pid;
      auto camera = std::find_if(cameras.begin(), cameras.end(), [&](const ProcessoDeCamera& c) { return c.pid == pid; });
      // Tested first, so a camera process that is also in the program's tree is reported as a
      // camera with its id and type.
      if (camera != cameras.end()) {
        m.papel = "camera";
        m.camera_id = camera->camera_id;
        m.tipo = camera->tipo;
      } else if (pid == proprio) {
        m.papel = "app";
      } else if (eh_processo_de_tela(nome_sem_exe(p->name))) {
        m.papel = "tela";
      } else {
        m.papel = "outro";
      }
      // Turns a per-processor reading into a share of the whole machine: 200 on 8 processors
      // becomes 25.
      m.cpu_pct = limitar_pct(p->cpu / static_cast<float>(nucleos_));
      m.ram = p->memory;
      m.prioridade_reduzida = reduzidos.count(pid) > 0;
      amostra.zeva.push_back(std::move(m));
    }
    ordenar_processos(amostra.zeva);
    float app_cpu = 0;
    for (const auto& m : amostra.zeva) {
      app_cpu += m.cpu_pct;
      amostra.app_ram = amostra.app_ram > UINT64_MAX - m.ram ? UINT64_MAX : amostra.app_ram + m.ram;  // never wraps
    }
    // The shares are added one by one and their sum can pass 100: 60 and 55 are reported as 100.
    amostra.app_cpu_pct = std::fmin(app_cpu, 100.0f);

    // 12.
    if (passada_de_detalhe) {
      // Regrouped only after a full refresh, when the readings of all processes are new. The
      // groups are kept, so detailed passes in between still carry the latest ones.
      grupos_ = agrupar_processos(fonte_->processes(), nucleos_, cpu, ram_total, ram_disponivel);
      detalhe_em_ = t;
    }

    // 13.
    if (detalhe && grupos_) amostra.maquina = grupos_;
    amostra.instante_ms = ms_desde_1970(clock_->now_system());
    // Converted once, before the lock is taken; all due subscriptions are sent this same record.
    const Json registro = to_json(amostra);

    // 14.
    if (std::find(devidas.begin(), devidas.end(), 0u) != devidas.end()) aplicar_governador(app, nivel);

    // 15.
    if (nivel != anunciado_) {
      // Reached only when the level differs from the last one announced. anunciado_ starts at
      // Normal, so a first pass at Normal announces nothing.
      app.emit(kEventoNivel, to_json(MudancaDeNivel{nivel, cpu, livre}));
      logf(Level::Info, kMonitorLogTarget, "[monitor] nível {} → {} (cpu {:.0f}%, ram livre {:.0f}%)",
           nivel_no_log(anunciado_), nivel_no_log(nivel), cpu, livre);
      anunciado_ = nivel;
    }

    // 16.
    std::vector<Assinatura> fora;  // released after the lock: dropping a channel tells its page
    {
      std::lock_guard lk(estado_->assinaturas_mu);
      auto& lista = estado_->assinaturas;
      // Sends and prunes in one walk: a due subscription whose channel refuses the record is
      // removed, and one without a channel is left in place. A subscription cancelled during the
      // measuring is no longer in the list and receives nothing.
      tirar_assinaturas(lista, fora, [&](const Assinatura& a) {
        const bool devida = std::find(devidas.begin(), devidas.end(), a.id) != devidas.end();
        return devida && a.canal && !a.canal->send(registro);
      });
      // Read again because cameras may have started or stopped during the measuring. The
      // subscription lock is held here, so the lookup must not subscribe or cancel.
      const auto agora_cameras = cameras_do_programa(app);
      const bool camera_rodando = std::any_of(agora_cameras.begin(), agora_cameras.end(),
                                              [](const ProcessoDeCamera& c) { return eh_papel_de_camera(c.tipo); });
      if (!camera_rodando || !estado_->governador.load()) {
        // The governor's subscription goes when no camera runs or the governor is off. If it was
        // the last one, the next loop finds the list empty and the thread ends.
        tirar_assinaturas(lista, fora, [](const Assinatura& a) { return a.id == 0; });
      }
    }
  }

  // The program's own process and all its descendants, depth first from its own pid, each once.
  void refazer_arvore() {
    // Children by parent pid; a process listed as its own parent is left out.
    std::map<uint32_t, std::vector<uint32_t>> filhos;
    for (const auto& p : fonte_->processes())
      if (p.pid != p.parent) filhos[p.parent].push_back(p.pid);
    arvore_.clear();
    const uint32_t raiz = fonte_->own_pid();
    // When the program's own process is not in the list the tree stays empty, and only the camera
    // processes are tracked.
    if (fonte_->process(raiz)) {
      std::set<uint32_t> vistos;
      std::vector<uint32_t> pilha{raiz};
      while (!pilha.empty()) {
        const uint32_t pid = pilha.back();
        pilha.pop_back();
        // Parent links can form a loop when a pid has been reused; the visited set makes the walk
        // end.
        if (!vistos.insert(pid).second) continue;
        arvore_.push_back(pid);
        auto it = filhos.find(pid);
        if (it == filhos.end()) continue;
        // Reversed onto the stack, so that children are visited in list order.
        for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) pilha.push_back(*c);
      }
    }
    arvore_em_ = clock_->now_steady();
  }

  // Weak, so that the detached thread does not keep the application alive between passes.
  std::weak_ptr<shell::AppCore> app_;
  std::shared_ptr<EstadoMonitor> estado_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<platform::SystemInfo> fonte_;
  uint64_t nucleos_ = 1;
  // Lives only as long as the thread: a new thread starts again from normal.
  ConfirmacaoDeNivel confirmacao_;
  NivelDeCarga anunciado_ = NivelDeCarga::Normal;
  // Pids as of the last rebuild; some may have ended since, and the sample skips those.
  std::vector<uint32_t> arvore_;
  // Start times for the two refresh intervals; absent until the first rebuild and the first full
  // refresh.
  std::optional<SteadyTime> arvore_em_, detalhe_em_;
  std::optional<std::vector<GrupoDeProcessos>> grupos_;
  bool primeira_passada_ = true;
};

}  // namespace

std::vector<ProcessoDeCamera> cameras_do_programa(const shell::AppHandle& app) {
  auto ambiente = app.try_state<AmbienteDoMonitor>();
  // A camera list supplied by the environment takes the place of the application's own camera
  // state.
  if (ambiente && ambiente->cameras) return ambiente->cameras(app);
  return processos_das_cameras(*app.state<shell::EstadoCftv>());
}

uint64_t monitor_assinar_corpo(const shell::AppHandle& app, EstadoMonitor& estado, shell::Channel canal,
                               uint32_t intervalo_ms, bool detalhe) {
  const uint64_t id = ++estado.proximo_id;
  Assinatura a;
  // An interval of 0 from the page becomes kIntervaloMinimo.
  a.intervalo = std::clamp(std::chrono::milliseconds(intervalo_ms), kIntervaloMinimo, kIntervaloMaximo);
  // Due at once, so the first sample does not wait for a whole interval.
  a.proxima = app.runtime().clock().now_steady();
  a.id = id;
  a.canal = std::move(canal);
  a.detalhe = detalhe;
  // The subscription is live from here, so a sample may reach the channel before the page has its
  // id.
  monitor_start(app, std::move(a));
  return id;
}

void monitor_cancelar_corpo(EstadoMonitor& estado, uint64_t id) {
  if (id == 0) return;  // the governor's own subscription is not the page's to cancel
  std::vector<Assinatura> fora;  // released after the lock: dropping the channel tells its page
  {
    std::lock_guard lk(estado.assinaturas_mu);
    // An unknown or already cancelled id matches nothing, so cancelling twice does no harm.
    tirar_assinaturas(estado.assinaturas, fora, [id](const Assinatura& a) { return a.id == id; });
  }
  // Wakes the thread so that an emptied list ends it now, not at the next due time.
  estado.acordar.notify_all();
}

void monitor_start(const shell::AppHandle& app, Assinatura assinatura) {
  auto estado = app.state<EstadoMonitor>();
  std::vector<Assinatura> fora;
  {
    std::lock_guard lk(estado->assinaturas_mu);
    auto& lista = estado->assinaturas;
    // The governor has at most one subscription: a new one replaces the old, interval included.
    if (assinatura.id == 0) tirar_assinaturas(lista, fora, [](const Assinatura& a) { return a.id == 0; });
    lista.push_back(std::move(assinatura));
  }
  // The thread may be asleep until a time later than the new subscription's.
  estado->acordar.notify_all();
  // Must come after the push: if a thread is still marked as running, it will see the new entry
  // before it can end. The exchange also lets just one of several concurrent callers start a
  // thread.
  if (estado->rodando.exchange(true)) return;
  try {
    auto amostrador = std::make_shared<Amostrador>(app, estado);
    // Nothing joins this thread. The captured pointer keeps the sampler alive, and through it the
    // shared state, until rodar() returns.
    NamedThread("zeva-monitor", [amostrador](std::stop_token) { amostrador->rodar(); }).detach();
  } catch (const std::exception& e) {
    // No thread: the subscriptions stay, and the next subscription tries again.
    {
      std::lock_guard lk(estado->assinaturas_mu);
      estado->rodando = false;
    }
    logf(Level::Error, kMonitorLogTarget, "[monitor] a amostragem não iniciou: {}", e.what());
  }
}

void register_monitor_commands(shell::CommandRegistry& reg) {
  reg.add("monitor_assinar", [](shell::CommandCall& c) -> shell::CommandResult {
    auto estado = c.state<EstadoMonitor>();
    auto canal = TRY(c.channel("canal"));
    auto intervalo = TRY(c.args().u32("intervaloMs"));
    auto detalhe = TRY(c.args().boolean("detalhe"));
    // Answers the id that monitor_cancelar takes. A missing or wrong argument returns earlier,
    // before anything is subscribed.
    return monitor_assinar_corpo(c.app(), *estado, std::move(canal), intervalo, detalhe);
  });
  reg.add("monitor_cancelar", [](shell::CommandCall& c) -> shell::CommandResult {
    auto estado = c.state<EstadoMonitor>();
    auto id = TRY(c.args().u64("id"));
    monitor_cancelar_corpo(*estado, id);
    return nullptr;
  });
}

}  // namespace zeva::cftv
