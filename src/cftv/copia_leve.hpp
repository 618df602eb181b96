// The light copy of a picked video: ffmpeg runs the recipe's profile `revisao` with the chosen
// encoder, its "-progress" lines become the event `video-copia-leve-progresso`, and the finished copy
// ("<local data>/copia-leve/<id>.<ext>") becomes an authorised path. The page names each copy with a
// job id; `video_pesado_encerrar` with that id stops it and deletes its finished copies.
//
// Each run writes a file of its own in the copy folder and puts it in place only while it is still
// the id's registered job, so that a copy that was cancelled, replaced by a newer request of the same
// id, or that failed never touches the newer request's file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "cftv/codificador_da_copia.hpp"
#include "cftv/receita_da_copia_leve.hpp"
#include "cftv/video_pesado.hpp"
#include "core/clock.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace zeva::cftv {

inline constexpr std::string_view kEventoProgresso = "video-copia-leve-progresso";

struct ProgressoDaCopiaLeve {
  std::string id;
  double fracao = 0;  // 0 to 1
};
constexpr auto record_fields(std::type_identity<ProgressoDaCopiaLeve>) {
  return std::tuple{field("id", &ProgressoDaCopiaLeve::id), field("fracao", &ProgressoDaCopiaLeve::fracao)};
}

// The answer of `video_copia_leve_gerar`.
struct CopiaLeve {
  std::string caminho;
  uint64_t bytes = 0;
  std::string mime;
};
constexpr auto record_fields(std::type_identity<CopiaLeve>) {
  return std::tuple{field("caminho", &CopiaLeve::caminho), field("bytes", &CopiaLeve::bytes), field("mime", &CopiaLeve::mime)};
}

// "<local data>/copia-leve", created. The first call of the process for a folder empties it first
// (copies of earlier runs); every error of that sweep is ignored. Error: "pasta da cópia leve: {}".
Result<std::filesystem::path> pasta_da_copia_leve(const std::filesystem::path& dados_locais);

// Turns ffmpeg's "-progress" lines into fractions of the source already encoded, handing on each
// one whose whole percentage differs from the last handed on (at most 101 per attempt).
class LeitorDeProgresso {
 public:
  LeitorDeProgresso(std::optional<double> duracao_s, std::function<void(double)> emitir)
      : duracao_s_(duracao_s), emitir_(std::move(emitir)) {}
  // One line, its line end removed (trimmed here).
  void linha(std::string_view linha);

 private:
  std::optional<double> duracao_s_;
  std::function<void(double)> emitir_;
  std::optional<int> ultimo_;
};

// What one copy needs.
struct PedidoDeCopia {
  std::filesystem::path ffmpeg;
  Receita receita;
  std::filesystem::path origem;
  std::filesystem::path saida;  // the file this run writes
  CodificadorEscolhido* codificador = nullptr;  // the cell to read (filled at the first copy)
  Clock* relogio = nullptr;                     // the encoder tests' time limit
  std::function<void(double)> progresso;
};

// Measures the source (its duration), reads the encoder choice, and runs ffmpeg once per encoder of
// the attempt list (the choice, then `libx264` when the choice was another) until one gives a
// non-empty file. The size of the copy, or the last attempt's error; "cancelado" once the job is
// cancelled; a recipe fault ends it at once. Blocks: run it on the blocking pool.
Result<uint64_t> gerar_copia_leve(const PedidoDeCopia& pedido, Trabalho& trabalho);

// What the command `video_copia_leve_gerar` works with.
struct ContextoDaCopia {
  shell::EstadoDoVideoPesado& estado;
  Runtime& runtime;
  std::filesystem::path dados_locais;
  std::optional<std::filesystem::path> ffmpeg;  // none: "gravador_nao_preparado"
  CodificadorEscolhido& codificador;
  Clock& relogio;
  std::function<void(const ProgressoDaCopiaLeve&)> emitir;
};

// `video_copia_leve_gerar`: the checks in order (id, authorised source, ffmpeg, recipe, folder), the
// job registered under the id, the copy on the blocking pool, then the copy put in place and
// authorised, or the run's file (and, while the job is still the id's, the id's earlier copy)
// deleted.
Result<CopiaLeve> copia_leve_gerar(ContextoDaCopia& ctx, const std::string& id, const std::string& caminho);

// The program's end, once its commands had their time: the files of copies that did not finish
// ("<id>.parcial-<n>.<ext>") are removed, also that of a copy whose command the end left running.
// The finished copies stay for the next run's first use of the folder.
void apagar_copias_parciais(const std::filesystem::path& dados_locais);

// `video_pesado_encerrar`: stops any job of the id (a light copy or an upload) and deletes the id's
// finished copies, which are no longer authorised.
Result<void> encerrar_copia_leve(shell::EstadoDoVideoPesado& estado, const std::filesystem::path& dados_locais,
                                 const std::string& id);

}  // namespace zeva::cftv
