// libFuzzer target: what ffmpeg writes, as the program reads it: the description of an input on
// standard error (container, streams, picture size, duration, bit rate) and the "-progress" lines of
// a light copy, whose duration comes from the same description. Every fraction handed on is a number
// between 0 and 1.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cftv/copia_leve.hpp"
#include "cftv/medir_video.hpp"

using namespace zeva::cftv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const MedidaDoVideo medida = ler_descricao_do_ffmpeg(text);
  (void)classificar_medida(medida);
  (void)ler_tamanho(text);
  LeitorDeProgresso progresso(medida.duracaoS, [](double f) {
    if (!(f >= 0 && f <= 1)) {
      std::fprintf(stderr, "cftv_saida_do_ffmpeg_fuzz: a progress fraction of %g\n", f);
      std::abort();
    }
  });
  while (!text.empty()) {
    const size_t end = text.find('\n');
    progresso.linha(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}
