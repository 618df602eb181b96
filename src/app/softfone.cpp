/*
 * Pins the window "main" above the others for as long as calls to softfone_sobrepor keep coming,
 * and unpins it on request or when they stop. The first call that turns the overlay on sets a
 * deadline, opens a new generation, pins the window and starts a detached watcher thread; later
 * calls only move the deadline and may change the label. Page calls and watchers meet in
 * EstadoDoSoftfone, whose generation number tells a watcher whether the overlay it was started for
 * still exists. Each change that goes through ends by refreshing the tray tooltip, which reads the
 * label back through rotulo_da_chamada_ativa.
 */
#include "app/softfone.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "app/tray_tooltip.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/app_core.hpp"

namespace zeva::app {
namespace {

constexpr std::string_view kSoftfoneTarget = "zeva_crm_lib::softfone";

// Length of the UTF-8 sequence that starts with byte b (1 for a stray byte, which stays as it is).
size_t tamanho_utf8(unsigned char b) {
  // Tested from the highest range down, so each test needs only a lower bound: 0xC3 fails the
  // first two and gives 2, while a continuation byte such as 0x85 fails all three and gives 1.
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// Expects one whole sequence as cut by tamanho_utf8, never an empty view, because the first byte
// is read unchecked.
bool eh_controle(std::string_view ch) {
  auto b0 = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return b0 < 0x20 || b0 == 0x7F;
  // U+0080..U+009F: C2 80..C2 9F
  return ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

// The caller holds st.mu. The generation is left alone: only turning the overlay on and a
// successful release advance it.
void limpar(EstadoDoSoftfone& st) {
  st.ativo = false;
  st.prazo.reset();
  st.rotulo.reset();
}

// Releases the overlay of "main"; never reports a failure to its caller.
void softfone_soltar(const shell::AppHandle& app, const shell::Window& main) {
  auto st = app.state<EstadoDoSoftfone>();
  auto r = main.set_always_on_top(false);
  // The state is cleared only once the window has really been let go. After a failure ativo stays
  // true, which keeps the watcher running for another try.
  if (r) {
    bool estava_ativo = false;
    {
      std::lock_guard lk(st->mu);
      estava_ativo = st->ativo;
      limpar(*st);
      // Advanced even when the overlay was already off. If watcher 1 sleeps through a release and
      // a new start, it wakes to generation 3 and ends, leaving the new overlay to its own
      // watcher.
      ++st->geracao;
    }
    if (estava_ativo) log(Level::Info, kSoftfoneTarget, "[ZEVA Softfone] sobreposicao SOLTA");
    return;
  }
  {
    std::lock_guard lk(st->mu);
    // The watcher waits only while now is before the deadline, so a deadline of now has already
    // passed at its next check.
    st->prazo = app.clock().now_steady();
  }
  logf(Level::Error, kSoftfoneTarget, "[ZEVA Softfone] set_always_on_top(false) falhou: {} — o vigia tenta de novo", r.error());
}

// The watcher of generation g. It holds the application weakly, so that it never keeps the program
// alive, and stops with the state.
void softfone_vigia(std::weak_ptr<shell::AppCore> weak, std::shared_ptr<Clock> clock, std::stop_token stop,
                    uint64_t g) {
  for (;;) {
    if (!clock->sleep_for(kPeriodoDoVigia, stop)) return;
    // The strong reference lasts for one round of the loop and is gone during the sleep, so a
    // waiting watcher does not delay the application's end.
    auto core = weak.lock();
    if (!core) return;
    shell::AppHandle app(core);
    auto st = app.state<EstadoDoSoftfone>();
    {
      std::lock_guard lk(st->mu);
      if (st->geracao != g || !st->ativo) return;
      // A missing deadline while on counts as passed.
      if (st->prazo && clock->now_steady() < *st->prazo) continue;
    }
    logf(Level::Warn, kSoftfoneTarget,
         "[ZEVA Softfone] prazo VENCIDO sem batimento (geracao {}) — o dono do estado morreu (reload/crash da pagina). "
         "Soltando.",
         g);
    auto main = app.window("main");
    if (!main) {
      std::lock_guard lk(st->mu);
      limpar(*st);
      return;
    }
    softfone_soltar(app, *main);
    atualizar_tooltip_da_tray(app);
    std::lock_guard lk(st->mu);
    // If the overlay is on again under a newer generation, the loop sleeps once more and the
    // generation test above then ends this watcher.
    if (!st->ativo) return;  // released; a failed release set the deadline to now and is retried
  }
}

}  // namespace

std::optional<std::string> normalizar_rotulo(const std::string& rotulo) {
  std::string kept;
  size_t chars = 0;
  for (size_t i = 0; i < rotulo.size() && chars < kRotuloMaximo;) {
    // A sequence cut short by the end of the text is limited to the bytes that are left, so the
    // view never reaches past the string.
    size_t n = std::min(tamanho_utf8(static_cast<unsigned char>(rotulo[i])), rotulo.size() - i);
    std::string_view ch(rotulo.data() + i, n);
    i += n;
    if (eh_controle(ch)) continue;
    kept.append(ch);
    ++chars;
  }
  // Trimming follows the cut, so leading blanks use up the limit: 60 spaces followed by a name
  // give no label.
  std::string out(trim_ws(kept));
  if (out.empty()) return std::nullopt;
  return out;
}

uint64_t ttl_efetivo(std::optional<uint64_t> ttl_ms) {
  if (!ttl_ms) return kTtlPadraoMs;
  // A request of 0 or 500 gives 1500, and 60000 gives 30000.
  return std::clamp(*ttl_ms, kTtlMinimoMs, kTtlMaximoMs);
}

std::optional<std::string> rotulo_da_chamada_ativa(const shell::AppHandle& app) {
  auto st = app.try_state<EstadoDoSoftfone>();
  if (!st) return std::nullopt;
  std::lock_guard lk(st->mu);
  if (st->ativo && st->rotulo) return st->rotulo;
  return std::nullopt;
}

Result<void> softfone_sobrepor_corpo(const shell::AppHandle& app, bool ativo, std::optional<bool> trazer_para_frente,
                                     std::optional<std::string> rotulo, std::optional<uint64_t> ttl_ms) {
  auto main = app.window("main");
  if (!main) return fail("janela 'main' nao existe");
  auto st = app.state<EstadoDoSoftfone>();
  if (!ativo) {
    softfone_soltar(app, *main);
    atualizar_tooltip_da_tray(app);
    return {};
  }
  // A label that is absent or normalizes to nothing leaves the earlier one in place, so a
  // heartbeat need not repeat it.
  std::optional<std::string> novo_rotulo = rotulo ? normalizar_rotulo(*rotulo) : std::nullopt;
  const uint64_t ttl = ttl_efetivo(ttl_ms);
  // Zero means that the overlay was already on. A new generation is never 0, since the counter is
  // advanced before it is read.
  uint64_t geracao = 0;
  {
    std::lock_guard lk(st->mu);
    // The deadline is replaced, not extended: a heartbeat with a ttl of 1500 one second after one
    // of 30000 brings it forward to 2.5 seconds after the first.
    st->prazo = app.clock().now_steady() + std::chrono::milliseconds(ttl);
    if (novo_rotulo) st->rotulo = novo_rotulo;
    if (!st->ativo) {
      st->ativo = true;
      geracao = ++st->geracao;
    }
  }
  if (geracao == 0) {  // a heartbeat
    atualizar_tooltip_da_tray(app);
    return {};
  }
  // The state was marked on before this call, since the lock may not be held across it; a refusal
  // therefore has to be undone here, before any watcher exists.
  if (auto r = main->set_always_on_top(true); !r) {
    std::lock_guard lk(st->mu);
    limpar(*st);
    return fail(fmt::format("set_always_on_top(true) falhou: {}", r.error()));
  }
  // Heartbeats have returned by now, so only the call that turns the overlay on can take the
  // focus.
  const bool frente = trazer_para_frente.value_or(false);
  if (frente) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
  atualizar_tooltip_da_tray(app);
  std::weak_ptr<shell::AppCore> weak = app.core();
  std::thread(softfone_vigia, weak, app.runtime().clock_ptr(), st->parar.get_token(), geracao).detach();
  logf(Level::Info, kSoftfoneTarget, "[ZEVA Softfone] sobreposicao LIGADA (geracao {}, prazo {}ms, frente={})", geracao, ttl,
       frente ? "true" : "false");
  return {};
}

void register_softfone_commands(shell::CommandRegistry& reg) {
  reg.add("softfone_sobrepor", [](shell::CommandCall& c) -> shell::CommandResult {
    // A wrong argument returns its error from TRY before the overlay is touched.
    bool ativo = TRY(c.args().boolean("ativo"));
    auto frente = TRY(c.args().opt_bool("trazerParaFrente"));
    auto rotulo = TRY(c.args().opt_text("rotulo"));
    auto ttl = TRY(c.args().opt_u64("ttlMs"));
    TRY_VOID(softfone_sobrepor_corpo(c.app(), ativo, frente, std::move(rotulo), ttl));
    return Json(nullptr);
  });
}

}  // namespace zeva::app
