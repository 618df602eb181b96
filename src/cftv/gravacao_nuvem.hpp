// Cloud recording: one camera recorded into short fragmented-MP4 segments in its folder under
// "cftv-nuvem", named "{start:010}-{sequence:09}.mp4" from the Unix time at which that ffmpeg started,
// so that the names of one camera sort in recording order. A watcher decides by time alone when a
// segment is finished and announces it with `cftv-gravacao-pronta`; the page uploads it and discards
// it. A segment left on disk is announced again every 600 s, and the whole cloud folder is held under
// 20 GiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cftv/alvo_camera.hpp"
#include "cftv/contexto_de_camera.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace zeva::cftv {

inline constexpr std::string_view kEventoGravacaoPronta = "cftv-gravacao-pronta";
inline constexpr std::chrono::seconds kIntervaloDoVigiaNuvem{5};
inline constexpr std::chrono::seconds kReanuncio{600};
inline constexpr uint64_t kPassesEntreLimpezas = 60;
inline constexpr uint64_t kLimiteDaNuvem = 20 * (uint64_t{1} << 30);

struct GravacaoPronta {
  int64_t camera_id = 0;
  std::string arquivo;
  std::string inicio;  // texto_da_data of the watcher's first sight of the file
};
constexpr auto record_fields(std::type_identity<GravacaoPronta>) {
  return std::tuple{field("cameraId", &GravacaoPronta::camera_id), field("arquivo", &GravacaoPronta::arquivo),
                    field("inicio", &GravacaoPronta::inicio)};
}

// dados / "cftv-nuvem" / "cam-{id}".
std::filesystem::path pasta_nuvem_da_camera(const std::filesystem::path& dados, int64_t camera_id);

// 60 s when `segundos` is exactly 60, else 300 s.
std::chrono::seconds duracao_do_segmento(std::optional<uint32_t> segundos);

// The kind's own arguments for a start at `inicio` (Unix seconds): fragmented MP4 segments
// (kOpcoesDoMp4Fragmentado) of that length, named from the start time and ffmpeg's sequence. A '%' of
// the folder is doubled.
std::vector<std::string> argumentos_de_gravacao_nuvem(const std::filesystem::path& pasta, std::chrono::seconds segmento,
                                                      uint64_t inicio);

// Unix seconds of the clock's system time; 0 before 1970.
uint64_t segundos_unix(const Clock& relogio);

// The names of the folder's readable entries that pass nome_de_gravacao_valido; none when the folder
// cannot be listed.
std::optional<std::vector<std::string>> nomes_de_gravacoes_prontas(const std::filesystem::path& pasta);

// One watcher's memory and its pass.
class VigiaNuvem {
 public:
  VigiaNuvem(int64_t camera_id, std::filesystem::path pasta_da_camera, std::filesystem::path pasta_nuvem,
             std::chrono::seconds segmento)
      : camera_id_(camera_id), pasta_(std::move(pasta_da_camera)), nuvem_(std::move(pasta_nuvem)), segmento_(segmento) {}

  // One pass: announces the finished segments not announced in the last 600 s, forgets the names
  // gone from the folder, and on every 60th pass holds the cloud folder under 20 GiB.
  void passo(const Clock& relogio, const Emissor& emitir);
  uint64_t passes() const { return passes_; }

 private:
  int64_t camera_id_;
  std::filesystem::path pasta_;
  std::filesystem::path nuvem_;
  std::chrono::seconds segmento_;
  std::map<std::string, SteadyTime> emitidos_;
  std::map<std::string, uint64_t> primeiros_;
  uint64_t passes_ = 0;
};

// cftv_pc_gravar_nuvem: the segment length, the camera's address, then iniciar_gravacao_nuvem.
Result<void> cftv_iniciar_gravacao_nuvem(const ContextoDeCamera& ctx, const AlvoCamera& alvo,
                                         std::optional<uint32_t> segundos);

// Creates the camera folder, starts ffmpeg on an address already built with its supervisor (each
// restart named from its own start time), stores it as the camera's "nuvem" entry (replacing the
// previous one), makes sure the governor runs and starts the watcher.
Result<void> iniciar_gravacao_nuvem(const ContextoDeCamera& ctx, int64_t camera_id, const std::string& url_rtsp,
                                    std::chrono::seconds segmento);

// cftv_pc_descartar_gravacao: deletes a finished segment of the camera; a name outside the rule is
// "arquivo inválido", a file that is not there is no error.
Result<void> cftv_descartar_gravacao(const std::filesystem::path& dados, int64_t camera_id, std::string_view arquivo);

}  // namespace zeva::cftv
