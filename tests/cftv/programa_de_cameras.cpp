// A program that records one camera the way the program does (the common start, the registry and the
// supervisor) and then waits to be killed, so that a test can kill it and look for its ffmpeg.
//
//   zeva-programa-de-cameras FFMPEG RTSP_URL OUTPUT_FILE
// prints "ffmpeg PID" once ffmpeg writes the recording, then waits forever.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "cftv/filho_de_camera.hpp"
#include "cftv/processos_das_cameras.hpp"

int main(int argc, char** argv) {
  using namespace zeva::cftv;
  if (argc != 4) return 2;
  const std::filesystem::path ffmpeg = argv[1];
  const std::filesystem::path saida = argv[3];
  FonteDoFfmpeg fonte = [ffmpeg] { return std::optional(ffmpeg); };
  const std::vector<std::string> do_tipo = {"-f", "mp4", "-movflags", "frag_keyframe+empty_moov", saida.string()};

  zeva::shell::EstadoCftv estado;
  auto filho = iniciar_ffmpeg_de_gravacao(fonte, argv[2], do_tipo);
  if (!filho) {
    std::fprintf(stderr, "%s\n", filho.error().c_str());
    return 1;
  }
  const uint32_t pid = filho->pid();
  auto processo = novo_processo(std::move(filho).value(), *tipo_de_filho("gravar"));
  iniciar_vigia_de_gravacao(VigiaDeGravacao{"vigia_gravacao_local", argv[2], [do_tipo] { return do_tipo; }, fonte,
                                            processo, zeva::Clock::real(), {}, {}, {}, "1:gravar", {}});
  guardar_processo(estado, chave_de_camera(1, "gravar"), processo);

  // Recording for real: the camera answered and media arrives.
  for (int i = 0; i < 300; ++i) {
    std::error_code ec;
    if (std::filesystem::file_size(saida, ec) > 0 && !ec) {
      std::printf("ffmpeg %u\n", pid);
      std::fflush(stdout);
      for (;;) ::pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 3;
}
