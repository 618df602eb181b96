// The files the user picks for the heavy-video commands. The dialog itself sits behind
// `EscolhaDeArquivos`, so that the shell's open-file dialog can be plugged in and tests can answer in
// its place; until the shell has one, the program's default answers that the dialog is not available.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/record.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"
#include "shell/states.hpp"

namespace zeva::cftv {

struct PedidoDeArquivos {
  std::string titulo;
  bool varios = false;  // false: one file at most
};

// A native open-file dialog.
class EscolhaDeArquivos {
 public:
  virtual ~EscolhaDeArquivos() = default;
  // Shows the dialog, owned by `dono` when it can be, and waits until it closes. The local paths
  // picked (none when it was closed without a pick), or the dialog layer's error text (a pick that is
  // not a local file included).
  virtual Result<std::vector<std::filesystem::path>> escolher(const shell::Window& dono, const PedidoDeArquivos& pedido) = 0;
};

inline constexpr std::string_view kDialogoIndisponivel = "o diálogo de escolher arquivos não está disponível";

// The program's dialog until the shell has one: every request answers kDialogoIndisponivel.
std::shared_ptr<EscolhaDeArquivos> escolha_indisponivel();

inline constexpr std::string_view kTituloDaEscolha = "Escolher o arquivo da versão";

// The answer of `video_escolher_arquivo`.
struct ArquivoEscolhido {
  std::string caminho;  // UTF-8, each invalid sequence replaced by U+FFFD
  std::string nome;     // the last component, likewise; empty when there is none
  uint64_t bytes = 0;
  uint64_t modificadoEm = 0;  // milliseconds since 1970 (truncated), 0 before 1970
  bool pareceVideo = false;
};
constexpr auto record_fields(std::type_identity<ArquivoEscolhido>) {
  using A = ArquivoEscolhido;
  return std::tuple{field("caminho", &A::caminho), field("nome", &A::nome), field("bytes", &A::bytes),
                    field("modificadoEm", &A::modificadoEm), field("pareceVideo", &A::pareceVideo)};
}

// `video_escolher_arquivo`: one file asked for; none when the dialog closed without a pick. A picked
// regular file becomes an authorised path; a failed pick authorises nothing. Errors: the dialog
// layer's text, "o arquivo não abriu: {}", "escolha um arquivo".
Result<std::optional<ArquivoEscolhido>> escolher_arquivo_do_video(shell::EstadoDoVideoPesado& estado,
                                                                  EscolhaDeArquivos& escolha, const shell::Window& dono);

// The record of one file (metadata followed through links).
Result<ArquivoEscolhido> descrever_arquivo(const std::filesystem::path& caminho);

}  // namespace zeva::cftv
