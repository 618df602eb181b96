/*
 * Records a camera into short segments and tells the page when each can be uploaded. ffmpeg writes
 * the files, its supervisor restarts it under fresh names, and a VigiaNuvem thread polls the
 * folder, so the folder itself is the only link between writer and watcher. Because names sort by
 * start time and sequence, a file with a later one after it counts as finished, and only the last
 * needs a silence test. The page ends the cycle by discarding the file, which makes the watcher
 * forget it.
 */
#include "cftv/gravacao_nuvem.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "cftv/limpeza_de_gravacoes.hpp"
#include "cftv/nomes_de_gravacao.hpp"
#include "core/text.hpp"

namespace zeva::cftv {
namespace fs = std::filesystem;
namespace {

uint64_t segundos_desde_1970(SystemTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A negative count would wrap to a huge number in the unsigned cast.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Whole seconds since the file was last written, when its metadata reads and the clock is not
// earlier than that time.
std::optional<uint64_t> idade(const fs::path& arquivo, const Clock& relogio) {
  struct stat st {};
  if (::stat(arquivo.c_str(), &st) != 0) return std::nullopt;
  const auto agora = std::chrono::duration_cast<std::chrono::nanoseconds>(relogio.now_system().time_since_epoch());
  const auto modificado = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  // Without this a file dated in the future would give a negative difference, and the cast would
  // turn it into an enormous age that passes for a long silence.
  if (agora < modificado) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(agora - modificado).count());
}

}  // namespace

fs::path pasta_nuvem_da_camera(const fs::path& dados, int64_t camera_id) {
  return pasta_da_camera(dados / kPastaNuvem, camera_id);
}

// An empty optional never equals 60, so it falls to 300 like any other value; 120 also gives 300.
std::chrono::seconds duracao_do_segmento(std::optional<uint32_t> segundos) {
  return std::chrono::seconds(segundos == 60u ? 60 : 300);
}

// The zero padding makes text order equal recording order: a start at 1900000000 gives
// "1900000000-000000000.mp4", then "1900000000-000000001.mp4". fmt leaves "%09d" untouched for
// ffmpeg to fill.
std::vector<std::string> argumentos_de_gravacao_nuvem(const fs::path& pasta, std::chrono::seconds segmento,
                                                      uint64_t inicio) {
  return {"-f",
          "segment",
          "-segment_time",
          std::to_string(segmento.count()),
          "-segment_format",
          "mp4",
          "-segment_format_options",
          std::string(kOpcoesDoMp4Fragmentado),
          "-reset_timestamps",
          "1",
          escapar_para_padrao_do_ffmpeg(pasta.string()) + "/" + fmt::format("{:010}-%09d.mp4", inicio)};
}

uint64_t segundos_unix(const Clock& relogio) { return segundos_desde_1970(relogio.now_system()); }

// An empty folder gives an empty list, not nullopt. The difference matters to passo: an empty list
// clears its memory, while nullopt leaves it as it was for the next pass.
std::optional<std::vector<std::string>> nomes_de_gravacoes_prontas(const fs::path& pasta) {
  std::error_code ec;
  fs::directory_iterator it(pasta, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string nome = utf8_lossy(it->path().filename().native());
    if (nome_de_gravacao_valido(nome)) out.push_back(std::move(nome));
  }
  return out;
}

void VigiaNuvem::passo(const Clock& relogio, const Emissor& emitir) {
  if (auto listados = nomes_de_gravacoes_prontas(pasta_)) {
    auto& nomes = *listados;
    std::sort(nomes.begin(), nomes.end());
    const uint64_t agora = segundos_unix(relogio);
    // emplace does not overwrite, so the time of first sight survives later passes and repeated
    // announcements carry the same `inicio`.
    for (const auto& n : nomes) primeiros_.emplace(n, agora);
    // 360 s for 300 s segments, 120 s for 60 s ones.
    const uint64_t limite_de_silencio = static_cast<uint64_t>(segmento_.count()) + 60;
    for (size_t k = 0; k < nomes.size(); ++k) {
      const std::string& nome = nomes[k];
      if (k + 1 == nomes.size()) {
        // The newest may still be written: finished only after a silence longer than its length + 60 s.
        const auto parado_ha = idade(pasta_ / nome, relogio);
        // An unreadable age counts as still being written. With 300 s segments, an age of 360 s
        // still waits and 361 s is announced. After a restart, the old run's last file stops being
        // the newest as soon as the new run's first appears, and needs no silence.
        if (!parado_ha || *parado_ha <= limite_de_silencio) continue;
      }
      const SteadyTime instante = relogio.now_steady();
      // Uses the steady clock, so changing the system time neither hastens nor delays a repeat.
      // Exactly 600 s is still too soon.
      if (auto e = emitidos_.find(nome); e != emitidos_.end() && instante - e->second <= kReanuncio) continue;
      emitidos_[nome] = instante;
      auto p = primeiros_.find(nome);
      emitir(kEventoGravacaoPronta,
             to_json(GravacaoPronta{camera_id_, nome, texto_da_data(p == primeiros_.end() ? agora : p->second)}));
    }
    const std::set<std::string> presentes(nomes.begin(), nomes.end());
    // Keeps both maps no larger than the folder's list; a name that disappears and returns is
    // treated as new.
    std::erase_if(emitidos_, [&](const auto& e) { return !presentes.contains(e.first); });
    std::erase_if(primeiros_, [&](const auto& e) { return !presentes.contains(e.first); });
  }
  // Counts passes whose listing failed too. At one pass every 5 s the cleaning comes about every
  // 300 s, first on the 60th pass, and covers all cameras' folders. A failure is ignored until the
  // next turn.
  if (++passes_ % kPassesEntreLimpezas == 0) (void)limpar_gravacoes(nuvem_, kLimiteDaNuvem);
}

Result<void> cftv_iniciar_gravacao_nuvem(const ContextoDeCamera& ctx, const AlvoCamera& alvo,
                                         std::optional<uint32_t> segundos) {
  const auto segmento = duracao_do_segmento(segundos);
  const std::string url = TRY(montar_url_rtsp(alvo));
  return iniciar_gravacao_nuvem(ctx, alvo.camera_id, url, segmento);
}

Result<void> iniciar_gravacao_nuvem(const ContextoDeCamera& ctx, int64_t camera_id, const std::string& url_rtsp,
                                    std::chrono::seconds segmento) {
  const fs::path nuvem = ctx.dados / kPastaNuvem;
  const fs::path pasta = pasta_da_camera(nuvem, camera_id);
  TRY_VOID(criar_pasta(pasta));
  // The first run's names take the clock's time now; the supervisor gets a function instead of a
  // fixed list, so that it reads the clock again at each restart.
  auto filho = TRY(iniciar_ffmpeg_de_gravacao(ctx.ffmpeg, url_rtsp,
                                              argumentos_de_gravacao_nuvem(pasta, segmento, segundos_unix(*ctx.relogio)),
                                              ctx.prazo_da_camera));
  const TipoDeFilho& nuvem_tipo = *tipo_de_filho("nuvem");
  auto processo = novo_processo(std::move(filho), nuvem_tipo);
  const std::string chave = chave_de_camera(camera_id, nuvem_tipo.nome);
  // Every restart names its files from its own start time, so no name of an earlier run is reused.
  iniciar_vigia_de_gravacao(VigiaDeGravacao{
      "vigia_gravacao_nuvem", url_rtsp,
      [pasta, segmento, relogio = ctx.relogio] { return argumentos_de_gravacao_nuvem(pasta, segmento, segundos_unix(*relogio)); },
      ctx.ffmpeg, processo, ctx.relogio, nullptr, pasta, limite_sem_crescer(segmento), chave, ctx.garantir_governador,
      ctx.prazo_da_camera});
  guardar_processo(*ctx.estado, chave, processo);
  if (ctx.garantir_governador) ctx.garantir_governador();
  // The thread owns its VigiaNuvem, so the maps need no lock. A new recording starts with empty
  // memory, and finished segments left by an earlier one are announced again on its first pass.
  iniciar_thread_do_processo(processo, "vigia_nuvem",
                             [vigia = VigiaNuvem(camera_id, pasta, nuvem, segmento), relogio = ctx.relogio,
                              emitir = ctx.emitir](std::stop_token parar) mutable {
                               // Checked before the first pass, because the do-while would
                               // otherwise announce once even after a stop was requested.
                               if (parar.stop_requested()) return;
                               do {
                                 vigia.passo(*relogio, emitir);
                               } while (relogio->sleep_for(kIntervaloDoVigiaNuvem, parar));
                             });
  return {};
}

Result<void> cftv_descartar_gravacao(const fs::path& dados, int64_t camera_id, std::string_view arquivo) {
  // The name is checked before it is joined to the folder, so a rejected one deletes nothing.
  if (!nome_de_gravacao_valido(arquivo)) return fail(std::string(kArquivoInvalido));
  // Gone already, or still open: either way nothing for the page to do.
  (void)::unlink((pasta_nuvem_da_camera(dados, camera_id) / std::string(arquivo)).c_str());
  return {};
}

}  // namespace zeva::cftv
