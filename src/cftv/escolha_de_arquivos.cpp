/*
 * Turns a pick in the dialog into a described, authorised file: the dialog passed in gives the
 * paths, the first one is described from its metadata, and it then enters the shared heavy-video
 * state that the part upload checks before reading a file.
 */
#include "cftv/escolha_de_arquivos.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "cftv/video_pesado.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace zeva::cftv {
namespace {

class Indisponivel final : public EscolhaDeArquivos {
 public:
  Result<std::vector<std::filesystem::path>> escolher(const shell::Window&, const PedidoDeArquivos&) override {
    return fail(std::string(kDialogoIndisponivel));
  }
};

uint64_t milissegundos(const timespec& t) {
  // A negative count cast to unsigned would wrap to a huge time. Otherwise 2 s and 345,678,901 ns
  // give 2345.
  if (t.tv_sec < 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1'000'000;
}

}  // namespace

std::shared_ptr<EscolhaDeArquivos> escolha_indisponivel() { return std::make_shared<Indisponivel>(); }

Result<ArquivoEscolhido> descrever_arquivo(const std::filesystem::path& caminho) {
  struct stat st {};
  if (::stat(caminho.c_str(), &st) != 0) return fail("o arquivo não abriu: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("escolha um arquivo");
  ArquivoEscolhido a;
  a.caminho = utf8_lossy(caminho.native());
  a.nome = utf8_lossy(caminho.filename().native());
  a.bytes = static_cast<uint64_t>(st.st_size);
  a.modificadoEm = milissegundos(st.st_mtim);
  a.pareceVideo = parece_video(a.nome);
  return a;
}

Result<std::optional<ArquivoEscolhido>> escolher_arquivo_do_video(shell::EstadoDoVideoPesado& estado,
                                                                  EscolhaDeArquivos& escolha, const shell::Window& dono) {
  const auto escolhidos = TRY(escolha.escolher(dono, PedidoDeArquivos{std::string(kTituloDaEscolha), false}));
  if (escolhidos.empty()) return std::optional<ArquivoEscolhido>{};
  const auto& caminho = escolhidos.front();
  ArquivoEscolhido a = TRY(descrever_arquivo(caminho));
  // Runs only after the description succeeded, so a folder is never authorised. It takes the
  // original path because a.caminho may have had invalid bytes replaced.
  autorizar(estado, caminho);
  return std::optional<ArquivoEscolhido>(std::move(a));
}

}  // namespace zeva::cftv
