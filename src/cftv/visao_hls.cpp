/*
 * Starts the live view of one camera and reports the files it produces. `iniciar_hls` prepares the
 * folder, launches ffmpeg with the arguments built here, stores the process and then gives it a
 * thread that calls `VigiaHls::passo` until it is asked to stop. The watcher learns of files only
 * by listing the folder and reading the playlist's modification time, so ffmpeg and the watcher
 * share nothing but that folder.
 */
#include "cftv/visao_hls.hpp"

#include <algorithm>
#include <system_error>

#include "cftv/nomes_de_gravacao.hpp"
#include "core/remove_tree.hpp"
#include "core/text.hpp"

namespace zeva::cftv {
namespace fs = std::filesystem;

fs::path pasta_hls_da_camera(const fs::path& dados, int64_t camera_id) {
  return pasta_da_camera(dados / kPastaHls, camera_id);
}

std::optional<fs::path> pasta_de_trabalho_hls(const fs::path& pasta) {
  if (pasta.native().find('%') == std::string::npos) return std::nullopt;
  return pasta;
}

std::vector<std::string> argumentos_hls(const fs::path& pasta) {
  // An empty base leaves the bare names "seg%d.ts" and "index.m3u8", which resolve in ffmpeg's
  // working folder. For "/d/cam-7" the segment pattern is "/d/cam-7/seg%d.ts".
  const fs::path base = pasta_de_trabalho_hls(pasta) ? fs::path() : pasta;
  return {"-f",
          "hls",
          "-hls_time",
          "2",
          "-hls_list_size",
          "6",
          "-hls_flags",
          "delete_segments+omit_endlist+temp_file+independent_segments",
          "-hls_segment_filename",
          (base / "seg%d.ts").string(),
          (base / "index.m3u8").string()};
}

void VigiaHls::passo(const Emissor& emitir) {
  std::error_code ec;
  fs::directory_iterator it(pasta_, ec);
  if (ec) return;
  std::vector<std::string> novos;
  // An entry that cannot be read ends the listing with what it gave so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string nome = utf8_lossy(it->path().filename().native());
    // The "seg" prefix keeps the playlist out of this list; it is announced separately below, by
    // its time.
    if (!nome.starts_with("seg") || !nome_hls_valido(nome) || vistos_.contains(nome)) continue;
    vistos_.insert(nome);
    novos.push_back(std::move(nome));
  }
  // A folder listing has no useful order, and as plain text "seg10.ts" would come before
  // "seg9.ts".
  std::stable_sort(novos.begin(), novos.end(),
                   [](const std::string& a, const std::string& b) { return comparar_segmentos_hls(a, b); });
  for (auto& nome : novos) emitir(kEventoHls, to_json(ArquivoHls{camera_id_, std::move(nome)}));

  struct stat st {};
  if (::stat((pasta_ / "index.m3u8").c_str(), &st) != 0) return;
  // Any difference counts, not just a later time, and nanoseconds matter because two rewrites can
  // fall in one second.
  const bool mudou = !playlist_ || playlist_->tv_sec != st.st_mtim.tv_sec || playlist_->tv_nsec != st.st_mtim.tv_nsec;
  if (!mudou) return;
  playlist_ = st.st_mtim;
  emitir(kEventoHls, to_json(ArquivoHls{camera_id_, "index.m3u8"}));
}

Result<void> cftv_iniciar_hls(const ContextoDeCamera& ctx, const AlvoCamera& alvo) {
  const std::string url = TRY(montar_url_rtsp(alvo));
  return iniciar_hls(ctx, alvo.camera_id, url);
}

Result<void> iniciar_hls(const ContextoDeCamera& ctx, int64_t camera_id, const std::string& url_rtsp) {
  const fs::path pasta = pasta_hls_da_camera(ctx.dados, camera_id);
  // A folder that is missing or still in use is no reason not to start.
  (void)remove_tree(pasta);
  // The folder must exist before ffmpeg starts, as it may be the working folder too.
  TRY_VOID(criar_pasta(pasta));
  const auto argumentos = argumentos_hls(pasta);
  auto filho = TRY(iniciar_ffmpeg_de_camera(ctx.ffmpeg, url_rtsp, argumentos, platform::Stdio::Null,
                                            pasta_de_trabalho_hls(pasta)));
  const TipoDeFilho& hls = *tipo_de_filho("hls");
  auto processo = novo_processo(std::move(filho), hls);
  guardar_processo(*ctx.estado, chave_de_camera(camera_id, hls.nome), processo);
  if (ctx.garantir_governador) ctx.garantir_governador();
  // The thread outlives this call, so it owns the watcher and copies of the clock and emitter
  // instead of referring to `ctx`.
  iniciar_thread_do_processo(processo, "vigia_hls",
                             [vigia = VigiaHls(camera_id, pasta), relogio = ctx.relogio,
                              emitir = ctx.emitir](std::stop_token parar) mutable {
                               while (!parar.stop_requested()) {
                                 vigia.passo(emitir);
                                 relogio->sleep_for(kIntervaloDoVigiaHls, parar);
                               }
                             });
  return {};
}

}  // namespace zeva::cftv
