// ffmpeg on demand: the only way of the program to the ffmpeg executable.
//
// With a package named by the build (its address, the SHA-256 of the executable inside it, the file
// name and the version), the executable is a verified copy in the versioned folder under the local
// data folder ("ffmpeg/<version>/<file>") or next to the program; when neither verifies, two page
// commands download the gzip package (one download at a time), decompressing and hashing it as it
// arrives, and move it into place only when its digest is the expected one. A copy whose digest
// differs is never run.
//
// Without a package (the Linux default) the executable is the system's ffmpeg, found on PATH; nothing
// is downloaded.
//
// Lookups (`caminho_do_ffmpeg`) never download and never fail: every part of the program that runs
// ffmpeg asks here and turns "none" into its own error.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/record.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"
#include "shell/app.hpp"

namespace zeva::cftv {

inline constexpr std::string_view kFfmpegLogTarget = "zeva_crm_lib::ffmpeg_sob_demanda";
inline constexpr std::string_view kEventoFfmpeg = "video-copia-leve-ffmpeg";
// The answer of a download without a package, when the system has no ffmpeg either.
inline constexpr std::string_view kSemFfmpegNoSistema = "ffmpeg não encontrado: instale o pacote ffmpeg do sistema";

// The package that a build names (cmake/BuildSettings.cmake).
struct PacoteDoFfmpeg {
  std::string versao;   // names the folder
  std::string url;      // the gzip package; empty: the system's ffmpeg
  std::string sha256;   // SHA-256 of the uncompressed executable, 64 lower-case hexadecimal digits
  std::string arquivo;  // the executable's file name (also the name looked up on PATH)

  static PacoteDoFfmpeg da_build();
  bool tem_download() const { return !url.empty(); }
};

// How the download reaches the network.
struct RedeDoDownload {
  // Every hop passes it; the program wires the production guard.
  std::shared_ptr<net::UrlGuard> guarda;
  std::optional<std::string> ca_file;  // tests trust their own CA
  std::chrono::milliseconds conexao{30'000};
  // The download has no overall time limit (a slow one is waited for); one that moves nothing for
  // this long fails, so that a stalled server cannot hold the download lock for ever.
  std::chrono::seconds parado{60};
};

class FfmpegSobDemanda {
 public:
  FfmpegSobDemanda(PacoteDoFfmpeg pacote, RedeDoDownload rede, std::optional<std::filesystem::path> pasta_do_programa);

  // The program's one instance: the build's package, the production guard, the program's own folder.
  static FfmpegSobDemanda& do_programa();

  // Records "<local data>/ffmpeg/<version>" as the download folder. The first call wins; creates no folder.
  void configurar_pasta(const std::filesystem::path& dados_locais);
  std::optional<std::filesystem::path> pasta() const;

  // The verified executable, or none. Never downloads, never fails. Once found, the path is kept for
  // the life of the object; until then every lookup searches (and verifies) again.
  std::optional<std::filesystem::path> caminho_do_ffmpeg();

  // The executable, downloading it first when needed. Blocks (run it on the blocking pool); a caller
  // that arrives during a download waits for it and then finds its result.
  Result<std::filesystem::path> garantir_ffmpeg();

  const PacoteDoFfmpeg& pacote() const { return pacote_; }

 private:
  std::optional<std::filesystem::path> guardar_verificado(std::filesystem::path p);
  Result<std::filesystem::path> baixar(const std::filesystem::path& pasta);

  const PacoteDoFfmpeg pacote_;
  const RedeDoDownload rede_;
  const std::optional<std::filesystem::path> pasta_do_programa_;
  mutable std::mutex mu_;  // the two values below
  std::optional<std::filesystem::path> pasta_;
  std::optional<std::filesystem::path> verificado_;
  std::mutex trava_do_download_;  // held for a whole download, whatever its outcome
};

// True when the file can be read whole and its SHA-256, in lower-case hex, is `esperado`.
bool conferir_sha256_do_ffmpeg(const std::filesystem::path& caminho, std::string_view esperado);

// Records the download folder of the program's instance from the application's local data folder
// (the setup step calls it; the commands call it too, so the first of them wins).
void configurar_pasta_do_ffmpeg(const shell::AppHandle& app);

// The payload of the event "video-copia-leve-ffmpeg": the download ended, ready or with its error.
struct EstadoDoFfmpeg {
  bool pronto = false;
  std::optional<std::string> erro;
};
constexpr auto record_fields(std::type_identity<EstadoDoFfmpeg>) {
  return std::tuple{field("pronto", &EstadoDoFfmpeg::pronto), field("erro", &EstadoDoFfmpeg::erro)};
}

}  // namespace zeva::cftv
