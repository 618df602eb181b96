// Registers the heavy-video commands: `video_escolher_arquivo`, `video_medir`, `video_copia_leve_gerar`,
// `video_pesado_encerrar` and `arquivo_enviar_partes`. Their state is `EstadoDoVideoPesado`; ffmpeg is
// the camera commands' (`ffmpeg_do_app`).
#pragma once

#include <memory>

#include "cftv/codificador_da_copia.hpp"
#include "cftv/enviar_partes.hpp"
#include "cftv/escolha_de_arquivos.hpp"
#include "core/clock.hpp"
#include "shell/commands.hpp"

namespace zeva::cftv {

// What the heavy-video commands use in place of the program's own, each part optional (tests manage
// one as a state of their application; the program manages none): the file dialog, the encoder
// choice, the network of the part uploads, and the clock of the encoder tests.
struct AmbienteDoVideoPesado {
  std::shared_ptr<EscolhaDeArquivos> escolha;
  std::shared_ptr<CodificadorEscolhido> codificador;
  std::shared_ptr<RedeDasPartes> rede;
  std::shared_ptr<Clock> relogio;
};

void register_video_pesado_commands(shell::CommandRegistry& reg);

}  // namespace zeva::cftv
