/*
 * Starts a continuous recording of one camera to disk. The address is built first, then the
 * folder, the ffmpeg child, its supervisor, the table entry, the governor and finally the
 * housekeeping. The supervisor and the table share the same process object, so replacing the
 * camera's entry concerns both.
 */
#include "cftv/gravacao_local.hpp"

#include "cftv/nomes_de_gravacao.hpp"
#include "core/text.hpp"

namespace zeva::cftv {
namespace fs = std::filesystem;

fs::path pasta_local_da_camera(const fs::path& dados, int64_t camera_id) {
  return pasta_da_camera(dados / kPastaLocal, camera_id);
}

// Only the folder is escaped; the file pattern must keep its single '%' signs for strftime. A
// folder "a%b" is passed as "a%%b", while "%Y%m%d-%H%M%S" becomes a name such as
// "20300102-030405.mp4".
std::vector<std::string> argumentos_de_gravacao_local(const fs::path& pasta) {
  return {"-f",
          "segment",
          "-segment_time",
          std::to_string(kSegmentoLocal.count()),
          "-segment_format",
          "mp4",
          "-segment_format_options",
          std::string(kOpcoesDoMp4Fragmentado),
          "-strftime",
          "1",
          "-reset_timestamps",
          "1",
          escapar_para_padrao_do_ffmpeg(pasta.string()) + "/%Y%m%d-%H%M%S.mp4"};
}

Result<std::string> cftv_iniciar_gravacao(const ContextoDeCamera& ctx, LimpezaLocal& limpeza, const AlvoCamera& alvo,
                                          uint32_t limite_gb) {
  const std::string url = TRY(montar_url_rtsp(alvo));
  return iniciar_gravacao_local(ctx, limpeza, alvo.camera_id, url, limite_gb);
}

Result<std::string> iniciar_gravacao_local(const ContextoDeCamera& ctx, LimpezaLocal& limpeza, int64_t camera_id,
                                           const std::string& url_rtsp, uint32_t limite_gb) {
  const fs::path pasta = pasta_local_da_camera(ctx.dados, camera_id);
  // Comes before ffmpeg because the segment muxer does not create missing folders.
  TRY_VOID(criar_pasta(pasta));
  // The pattern is built once: ffmpeg itself names each file, so every restart passes the same words.
  const auto argumentos = argumentos_de_gravacao_local(pasta);
  // A failed start returns here, before the table is touched, so the camera's previous "gravar"
  // entry stays as it was.
  auto filho = TRY(iniciar_ffmpeg_de_gravacao(ctx.ffmpeg, url_rtsp, argumentos, ctx.prazo_da_camera));
  const TipoDeFilho& gravar = *tipo_de_filho("gravar");
  auto processo = novo_processo(std::move(filho), gravar);
  const std::string chave = chave_de_camera(camera_id, gravar.nome);
  iniciar_vigia_de_gravacao(VigiaDeGravacao{"vigia_gravacao_local", url_rtsp, [argumentos] { return argumentos; },
                                            ctx.ffmpeg, processo, ctx.relogio, nullptr, pasta,
                                            limite_sem_crescer(kSegmentoLocal), chave, ctx.garantir_governador,
                                            ctx.prazo_da_camera});
  guardar_processo(*ctx.estado, chave, processo);
  if (ctx.garantir_governador) ctx.garantir_governador();
  // Set before iniciar so that the housekeeping already has this limit when it begins.
  limpeza.definir_limite(limite_gb);
  limpeza.iniciar(ctx.dados / kPastaLocal);
  return utf8_lossy(pasta.native());
}

}  // namespace zeva::cftv
