#include "cftv/filho_de_camera.hpp"

#include <signal.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace zeva::cftv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "zeva_crm_lib::filho_de_camera";

// Step 1 of the supervisor: true once the child has ended (or is gone from the slot, or cannot tell),
// false when the entry was stopped first. Meanwhile the guard ends a child whose recording stopped.
bool esperar_o_fim(const VigiaDeGravacao& v, GuardaDaGravacao& guarda) {
  ProcessoDaCamera& p = *v.processo;
  Clock& relogio = *v.relogio;
  for (;;) {
    if (p.parado()) return false;
    {
      std::lock_guard lk(p.mu);
      if (!p.filho) return true;
      auto estado = p.filho->try_wait();
      if (!estado || estado->has_value()) return true;
    }
    // The folder is listed without the child's lock, which the governor and the monitor also take.
    const SteadyTime agora = relogio.now_steady();
    const auto passo = guarda.olhar(agora, p.graca);
    if (passo != GuardaDaGravacao::Passo::Nada) {
      std::lock_guard lk(p.mu);
      // Only this thread replaces the child; a stop may have taken it meanwhile.
      if (p.filho && !p.parado()) {
        if (passo == GuardaDaGravacao::Passo::Terminar) {
          logf(Level::Warn, kLogTarget, "[cftv] {}: nada gravado há {} s; ffmpeg encerrado para recomeçar", v.chave,
               guarda.parada_ha(agora).count());
          (void)p.filho->send_signal(SIGTERM);
        } else {
          logf(Level::Warn, kLogTarget, "[cftv] {}: ffmpeg não terminou após SIGTERM; SIGKILL", v.chave);
          (void)p.filho->kill();
        }
      }
    }
    relogio.sleep_for(kOlharOFilho, p.parar.get_token());
  }
}

void vigiar(VigiaDeGravacao v) {
  set_current_thread_name(v.nome);
  ProcessoDaCamera* p = v.processo.get();
  Clock& relogio = *v.relogio;
  uint32_t falhas = 0;
  SteadyTime inicio = relogio.now_steady();
  GuardaDaGravacao guarda(v.pasta, v.sem_crescer);
  guarda.novo_filho(inicio);
  for (;;) {
    if (!esperar_o_fim(v, guarda) || p->parado()) return;
    if (relogio.now_steady() - inicio > kExecucaoLonga) falhas = 0;
    relogio.sleep_for(espera_antes_de_reiniciar(falhas), p->parar.get_token());
    if (p->parado()) return;
    if (falhas < std::numeric_limits<uint32_t>::max()) ++falhas;

    const auto do_tipo = v.argumentos_do_tipo();
    // A run lasts from its launch: the child may be at work before it is stored below.
    inicio = relogio.now_steady();
    auto novo = iniciar_ffmpeg_de_camera(v.ffmpeg, v.url_rtsp, do_tipo);
    // Without ffmpeg, or when it cannot start, the ended child stays and the next pause follows.
    if (novo) {
      if (v.antes_de_guardar) v.antes_de_guardar();
      std::optional<platform::Child> anterior;
      bool parado;
      {
        std::lock_guard lk(p->mu);
        // A stop that came after the last look must not leave this child running unseen: the stop
        // set the flag before it took this lock, so it is seen here.
        parado = p->parado();
        if (!parado) {
          anterior.swap(p->filho);
          p->filho.emplace(std::move(novo).value());
        }
      }
      if (parado) {
        platform::end_in_background(std::move(novo).value(), std::chrono::milliseconds{0});
        return;
      }
      guarda.novo_filho(inicio);
      // `anterior` has ended; dropping it only lets it be reaped.
    }
  }
}

}  // namespace

GuardaDaGravacao::GuardaDaGravacao(const fs::path& pasta, std::chrono::seconds limite) : limite_(limite) {
  if (!pasta.empty()) pasta_.emplace(pasta);
}

void GuardaDaGravacao::novo_filho(SteadyTime inicio) {
  cresceu_em_ = inicio;
  proxima_medida_ = inicio;
  terminado_em_.reset();
  morto_ = false;
}

GuardaDaGravacao::Passo GuardaDaGravacao::olhar(SteadyTime agora, std::chrono::milliseconds graca) {
  if (!pasta_ || morto_) return Passo::Nada;
  if (terminado_em_) {
    if (agora - *terminado_em_ < graca) return Passo::Nada;
    morto_ = true;
    return Passo::Matar;
  }
  if (agora < proxima_medida_) return Passo::Nada;
  proxima_medida_ = agora + kMedirAGravacao;
  if (pasta_->cresceu()) {
    cresceu_em_ = agora;
    return Passo::Nada;
  }
  if (agora - cresceu_em_ < limite_) return Passo::Nada;
  terminado_em_ = agora;
  return Passo::Terminar;
}

std::chrono::seconds GuardaDaGravacao::parada_ha(SteadyTime agora) const {
  return std::chrono::duration_cast<std::chrono::seconds>(agora - cresceu_em_);
}

bool CrescimentoDaPasta::cresceu() {
  std::error_code ec;
  fs::directory_iterator it(pasta_, ec);
  if (ec) return false;
  std::map<std::string, uintmax_t> agora;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e)) continue;
    const uintmax_t tamanho = it->file_size(e);
    if (!e) agora.emplace(it->path().filename().native(), tamanho);
  }
  bool mudou = false;
  if (tamanhos_) {
    for (const auto& [nome, tamanho] : agora) {
      auto antes = tamanhos_->find(nome);
      if (antes == tamanhos_->end() || antes->second != tamanho) {
        mudou = true;
        break;
      }
    }
  }
  tamanhos_ = std::move(agora);
  return mudou;
}

Result<platform::Command> ffmpeg_do_gravador(const FonteDoFfmpeg& ffmpeg) {
  auto caminho = ffmpeg ? ffmpeg() : std::nullopt;
  if (!caminho) return fail(std::string(kGravadorNaoPreparado));
  platform::Command c;
  c.program = std::move(*caminho);
  return c;
}

std::vector<std::string> argumentos_de_camera(std::string_view url_rtsp, std::span<const std::string> do_tipo) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                                "-i",           std::string(url_rtsp), "-map", "0:v:0",     "-c",
                                "copy"};
  a.insert(a.end(), do_tipo.begin(), do_tipo.end());
  return a;
}

Result<platform::Child> iniciar_ffmpeg_de_camera(const FonteDoFfmpeg& ffmpeg, std::string_view url_rtsp,
                                                 std::span<const std::string> do_tipo, platform::Stdio saida,
                                                 std::optional<std::filesystem::path> pasta_de_trabalho) {
  platform::Command c = TRY(ffmpeg_do_gravador(ffmpeg));
  c.args = argumentos_de_camera(url_rtsp, do_tipo);
  c.in = platform::Stdio::Null;
  c.out = saida;
  c.err = platform::Stdio::Null;
  c.cwd = std::move(pasta_de_trabalho);
  // A terminal's Ctrl+C or hang-up would reach ffmpeg at once (and ffmpeg dies on a hang-up without
  // finishing its file); the program ends its camera children itself, whatever way it ends.
  c.own_process_group = true;
  auto filho = platform::spawn(c);
  if (!filho) return fail("ffmpeg não iniciou: " + filho.error());
  return std::move(filho).value();
}

std::chrono::seconds espera_antes_de_reiniciar(uint32_t falhas) {
  const uint32_t passo = std::min<uint32_t>(falhas, 5);
  return std::chrono::seconds(std::min<uint32_t>(2u << passo, 60));
}

void iniciar_vigia_de_gravacao(VigiaDeGravacao vigia) {
  // Counted before the thread runs, so that a test that waits for the count to fall never misses it.
  auto processo = vigia.processo;
  ++processo->threads;
  try {
    std::thread([v = std::move(vigia)]() mutable {
      auto p = v.processo;
      vigiar(std::move(v));
      --p->threads;
    }).detach();
  } catch (const std::system_error&) {
    --processo->threads;  // no thread: the recording runs unsupervised
  }
}

}  // namespace zeva::cftv
