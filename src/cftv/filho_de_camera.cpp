#include "cftv/filho_de_camera.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "core/runtime.hpp"

namespace zeva::cftv {
namespace {

// Step 1 of the supervisor: true once the child has ended (or is gone from the slot, or cannot tell),
// false when the entry was stopped first.
bool esperar_o_fim(ProcessoDaCamera& p, Clock& relogio) {
  for (;;) {
    if (p.parado()) return false;
    {
      std::lock_guard lk(p.mu);
      if (!p.filho) return true;
      auto estado = p.filho->try_wait();
      if (!estado || estado->has_value()) return true;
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
  for (;;) {
    if (!esperar_o_fim(*p, relogio) || p->parado()) return;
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
      // `anterior` has ended; dropping it only lets it be reaped.
    }
  }
}

}  // namespace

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
