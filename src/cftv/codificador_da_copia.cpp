/*
 * Picks the H.264 encoder for light copies by trial, not by ffmpeg's listing alone. The listing
 * only narrows the hardware candidates; each one found there runs a short test encode, and the
 * first success ends the search. The answer is then cached in a cell, so the child processes run
 * on the first caller's thread.
 */
#include "cftv/codificador_da_copia.hpp"

#include <cctype>
#include <vector>

#include "cftv/execucao_curta.hpp"
#include "cftv/video_pesado.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace zeva::cftv {
namespace {

// How long one look at a test child may wait for its end before the deadline is looked at again.
constexpr std::chrono::milliseconds kOlharOTeste{100};

}  // namespace

std::string_view nome_do_codificador(Codificador c) {
  switch (c) {
    case Codificador::H264Nvenc: return "h264_nvenc";
    case Codificador::H264Qsv: return "h264_qsv";
    case Codificador::H264Amf: return "h264_amf";
    case Codificador::Libx264: return "libx264";
  }
  // Reached only by a value outside the enum; without a default case, compilers can warn when a
  // new enumerator has no name.
  return "libx264";
}

std::set<std::string> ler_lista_de_codificadores(std::string_view texto) {
  std::set<std::string> nomes;
  size_t i = 0;
  while (i < texto.size()) {
    size_t fim = texto.find('\n', i);
    if (fim == std::string_view::npos) fim = texto.size();
    const std::string_view linha = texto.substr(i, fim - i);
    i = fim + 1;
    size_t campo = 0, j = 0;
    while (j < linha.size()) {
      while (j < linha.size() && std::isspace(static_cast<unsigned char>(linha[j]))) ++j;
      const size_t inicio = j;
      while (j < linha.size() && !std::isspace(static_cast<unsigned char>(linha[j]))) ++j;
      // In " V..... h264_qsv text" the first field is the flags and the second, "h264_qsv", is
      // kept. Trailing spaces give an empty field, which is not counted.
      if (j > inicio && ++campo == 2) {
        nomes.emplace(linha.substr(inicio, j - inicio));
        break;
      }
    }
  }
  return nomes;
}

bool testar_codificador(const std::filesystem::path& ffmpeg, const Receita& receita, Codificador c, Clock& relogio,
                        std::chrono::nanoseconds limite) {
  const auto* lista = receita.lista_do_codificador(nome_do_codificador(c));
  if (!lista) return false;
  platform::Command cmd;
  cmd.program = ffmpeg;
  cmd.args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=256x256:r=25:d=1",
              "-frames:v", "5", "-vf", "format=yuv420p"};
  // The recipe's options must stand between the input and the output, because ffmpeg applies
  // options to the next file named.
  cmd.args.insert(cmd.args.end(), lista->begin(), lista->end());
  cmd.args.insert(cmd.args.end(), {"-f", "null", "-"});
  auto filho = platform::spawn(cmd);
  if (!filho) return false;
  const SteadyTime prazo = relogio.now_steady() + limite;
  for (;;) {
    // Each look waits for the end up to a short while: a child that ends is seen at once.
    auto fim = filho->wait_for(kOlharOTeste);
    // An outer failure means the wait itself failed; an empty inner value means the child is still
    // running.
    if (!fim) break;
    if (fim->has_value()) return (*fim)->success();
    if (relogio.now_steady() >= prazo) break;
  }
  (void)filho->kill();
  (void)filho->wait();
  return false;
}

Codificador escolher_codificador(const std::filesystem::path& ffmpeg, const Receita& receita, Clock& relogio) {
  auto listagem = rodar_e_capturar(ffmpeg, {"-hide_banner", "-nostdin", "-encoders"}, Capturar::Saida);
  // A failed listing becomes an empty set, so no candidate is tested and libx264 is chosen.
  const auto nomes = ler_lista_de_codificadores(listagem ? utf8_lossy(*listagem) : std::string());
  Codificador escolhido = Codificador::Libx264;
  for (auto c : kCandidatosDeHardware) {
    if (!nomes.count(std::string(nome_do_codificador(c)))) continue;
    if (testar_codificador(ffmpeg, receita, c, relogio)) {
      escolhido = c;
      break;
    }
  }
  logf(Level::Info, kLogVideoPesado, "[video-pesado] codificador da cópia leve: {}", nome_do_codificador(escolhido));
  return escolhido;
}

Codificador CodificadorEscolhido::obter(const std::function<Codificador()>& escolher) {
  std::call_once(uma_vez_, [&] {
    valor_ = escolher();
    // Stored after valor_, so that valor(), which does not go through the once_flag, reads valor_
    // only once it is complete. If escolher throws, the next caller tries again.
    cheio_.store(true);
  });
  return valor_;
}

std::optional<Codificador> CodificadorEscolhido::valor() const {
  if (!cheio_.load()) return std::nullopt;
  return valor_;
}

CodificadorEscolhido& CODIFICADOR_ESCOLHIDO() {
  static CodificadorEscolhido cell;
  return cell;
}

}  // namespace zeva::cftv
