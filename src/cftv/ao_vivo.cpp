#include "cftv/ao_vivo.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/fd.hpp"
#include "core/runtime.hpp"

namespace zeva::cftv {
namespace {

// Forwards the pipe to the channel until the pipe ends (ffmpeg ended or was stopped) or the page no
// longer takes messages; closing the pipe then ends an ffmpeg that still writes.
void leitor_ao_vivo(UniqueFd pipe, shell::Channel canal) {
  set_current_thread_name("leitor_ao_vivo");
  std::vector<uint8_t> buffer(kLeituraAoVivo);
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!canal.send_raw(Bytes(buffer.begin(), buffer.begin() + n))) return;
  }
}

}  // namespace

std::vector<std::string> argumentos_ao_vivo() {
  return {"-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "500000", "pipe:1"};
}

Result<void> cftv_iniciar_ao_vivo(shell::EstadoCftv& estado, const FonteDoFfmpeg& ffmpeg, const AlvoCamera& alvo,
                                  shell::Channel canal) {
  const std::string url = TRY(montar_url_rtsp(alvo));
  return iniciar_ao_vivo(estado, ffmpeg, alvo.camera_id, url, std::move(canal));
}

Result<void> iniciar_ao_vivo(shell::EstadoCftv& estado, const FonteDoFfmpeg& ffmpeg, int64_t camera_id,
                             const std::string& url_rtsp, shell::Channel canal) {
  auto filho = TRY(iniciar_ffmpeg_de_camera(ffmpeg, url_rtsp, argumentos_ao_vivo(), platform::Stdio::Pipe));
  UniqueFd pipe = filho.take_stdout();
  if (!pipe) {
    platform::end_in_background(std::move(filho), std::chrono::milliseconds{0});
    return fail("sem saída do ffmpeg");
  }
  const TipoDeFilho& vivo = *tipo_de_filho("vivo");
  guardar_processo(estado, chave_de_camera(camera_id, vivo.nome), novo_processo(std::move(filho), vivo));
  try {
    std::thread(leitor_ao_vivo, std::move(pipe), std::move(canal)).detach();
  } catch (const std::system_error& e) {
    // Without its reader the stream would only fill its pipe: stop it.
    (void)cftv_parar(estado, camera_id, vivo.nome);
    return fail(std::string("ffmpeg não iniciou: ") + e.what());
  }
  return {};
}

}  // namespace zeva::cftv
