// The recordings of the tests of the program's end: a local recording of the RTSP camera peer started
// into the program's camera state as cftv_pc_gravar starts it (the page's command takes only the
// store's private addresses), with the system's ffmpeg, and ffprobe reading its last segment to the end.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cftv/contexto_de_camera.hpp"
#include "cftv/execucao_curta.hpp"
#include "cftv/gravacao_local.hpp"
#include "cftv/limpeza_de_gravacoes.hpp"
#include "platform/process.hpp"
#include "shell/app.hpp"
#include "shell/states.hpp"
#include "support/test_support.hpp"

namespace zeva::test {

// The system's ffmpeg and ffprobe; none where either is missing (the tests are skipped).
struct FerramentasDeVideo {
  std::filesystem::path ffmpeg, ffprobe;

  static std::optional<FerramentasDeVideo> do_sistema() {
    auto ffmpeg = platform::find_on_path("ffmpeg");
    auto ffprobe = platform::find_on_path("ffprobe");
    if (!ffmpeg || !ffprobe) return std::nullopt;
    return FerramentasDeVideo{*ffmpeg, *ffprobe};
  }
};

// ffmpeg writes pictures of the camera into a file of the folder: more than its segment muxer's
// first buffer (its file begins before its loop runs, and an end asked in between leaves an MP4 that
// is whole but holds no stream). Quick with a camera that sends noise (RtspServer's "snow").
inline bool gravando_quadros(const std::filesystem::path& pasta) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(pasta, ec))
    if (e.file_size(ec) > 32 * 1024 && !ec) return true;
  return false;
}

struct Gravacao {
  std::filesystem::path pasta;  // the camera's folder
  uint32_t pid = 0;             // its ffmpeg
};

// Records camera 1 from the address into the application's roaming folder, and waits (a watchdog, not
// a timer) until ffmpeg writes pictures.
inline Result<Gravacao> gravar_camera(const shell::AppHandle& app, const std::filesystem::path& ffmpeg,
                                      cftv::LimpezaLocal& limpeza, const std::string& url,
                                      std::chrono::milliseconds limite = std::chrono::seconds(30)) {
  cftv::ContextoDeCamera ctx;
  ctx.estado = app.state<shell::EstadoCftv>().get();
  ctx.ffmpeg = [ffmpeg] { return std::optional<std::filesystem::path>(ffmpeg); };
  ctx.dados = app.paths().roaming;
  ctx.relogio = Clock::real();
  ctx.emitir = [](std::string_view, const Json&) {};
  Gravacao g;
  g.pasta = TRY(cftv::iniciar_gravacao_local(ctx, limpeza, 1, url, 1));
  {
    std::lock_guard lk(ctx.estado->mu);
    auto it = ctx.estado->processos.find(cftv::chave_de_camera(1, "gravar"));
    if (it == ctx.estado->processos.end()) return fail("the recording has no entry");
    std::lock_guard lf(it->second->mu);
    if (!it->second->filho) return fail("the recording has no ffmpeg");
    g.pid = it->second->filho->pid();
  }
  if (!wait_until([&] { return gravando_quadros(g.pasta); }, limite)) return fail("nothing recorded");
  return g;
}

// ffprobe's codec and packet count of the folder's last segment (the one ffmpeg was writing), every
// packet read; the failure's text otherwise.
inline std::string ler_ultimo_segmento(const std::filesystem::path& ffprobe, const std::filesystem::path& pasta) {
  std::vector<std::filesystem::path> arquivos;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(pasta, ec)) arquivos.push_back(e.path());
  if (arquivos.empty()) return "no segment in " + pasta.string();
  platform::Command c;
  c.program = ffprobe;
  c.args = {"-v", "error", "-count_packets", "-show_entries", "stream=codec_name,nb_read_packets", "-of", "default=nw=1",
            std::max_element(arquivos.begin(), arquivos.end())->string()};
  c.out = platform::Stdio::Pipe;
  c.err = platform::Stdio::Pipe;
  auto filho = platform::spawn(c);
  if (!filho) return "ffprobe: " + filho.error();
  UniqueFd out = filho->take_stdout();
  UniqueFd err = filho->take_stderr();
  std::string texto = cftv::ler_ate_o_fim(out.get());
  std::string erros = cftv::ler_ate_o_fim(err.get());
  auto st = filho->wait();
  return st && st->success() && erros.empty() ? texto : "ffprobe failed: " + erros + texto;
}

// The folder's files and sizes, for a failure's message.
inline std::string arquivos_da_pasta(const std::filesystem::path& pasta) {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(pasta, ec))
    out += e.path().filename().string() + " " + std::to_string(e.file_size(ec)) + "; ";
  return out;
}

// What ler_ultimo_segmento answers for a segment that plays to its end.
inline bool toca_ate_o_fim(const std::string& sondado) {
  return std::regex_match(sondado, std::regex("codec_name=h264\nnb_read_packets=[1-9][0-9]*\n"));
}

}  // namespace zeva::test
