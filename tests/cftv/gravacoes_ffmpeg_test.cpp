// The three recording kinds with the system's ffmpeg, each run checked with ffprobe: the HLS view
// keeps at most six segments and a playlist without an end marker, a cloud segment is fragmented MP4
// (ftyp, moov, then moof), a local recording stopped by the page is a playable MP4, and a recording
// whose camera stops sending (the connection left open) is ended, its file still playable, and
// started again once the camera sends. The HLS and cloud runs read a generated file in place of a
// camera (a wrapper drops the RTSP transport option, so ffmpeg reads it at full speed); the other
// runs read the RTSP camera on 127.0.0.1 for a few seconds. The application folder holds a '%' in its
// path, which the output patterns must keep.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "cftv/gravacao_local.hpp"
#include "cftv/gravacao_nuvem.hpp"
#include "cftv/nomes_de_gravacao.hpp"
#include "cftv/visao_hls.hpp"
#include "core/log.hpp"
#include "fake_ffmpeg/fake_ffmpeg.hpp"
#include "midia_de_teste.hpp"
#include "platform/process.hpp"
#include "rtsp_server/rtsp_server.hpp"
#include "support/test_support.hpp"

namespace zeva::cftv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> nomes_em(const fs::path& pasta) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(pasta)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class GravacoesComFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg_ = platform::find_on_path("ffmpeg");
    ffprobe_ = platform::find_on_path("ffprobe");
    if (!ffmpeg_ || !ffprobe_) GTEST_SKIP() << "no ffmpeg on this system";
    // 16 s of H.264 with a key frame every second: eight HLS segments, of which six stay.
    fonte_ = dir_.path() / "camera.mp4";
    int status = -1;
    teste::rodar(ffmpeg_->string(),
                 {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=16",
                  "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", fonte_.string()},
                 &status);
    ASSERT_EQ(status, 0);
    const fs::path wrapper = dir_.path() / "ffmpeg-de-arquivo";
    test::write_file(wrapper, "#!/bin/sh\nskip=\nfor a do\n  shift\n  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
                              "  if [ \"$a\" = -rtsp_transport ]; then skip=1; continue; fi\n  set -- \"$@\" \"$a\"\ndone\n"
                              "exec '" + ffmpeg_->string() + "' \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    ctx_.estado = &estado_;
    ctx_.ffmpeg = [wrapper] { return std::optional<fs::path>(wrapper); };
    ctx_.dados = dir_.path() / "dados 100%d %v";
    ctx_.relogio = relogio_;
    ctx_.emitir = [this](std::string_view evento, const Json& p) {
      std::lock_guard lk(mu_);
      eventos_.push_back(std::string(evento) + ":" + p["arquivo"].get<std::string>());
    };
  }
  void TearDown() override {
    std::vector<std::shared_ptr<ProcessoDaCamera>> ps;
    {
      std::lock_guard lk(estado_.mu);
      for (auto& [k, p] : estado_.processos) ps.push_back(p);
    }
    encerrar_todos_os_processos(estado_);
    for (auto& p : ps) EXPECT_TRUE(test::wait_until([&] { return p->threads == 0; }));
  }

  // Waits until the entry's ffmpeg has ended by itself, and answers how.
  std::optional<platform::ExitStatus> fim_do_ffmpeg(const std::string& chave) {
    std::shared_ptr<ProcessoDaCamera> p;
    {
      std::lock_guard lk(estado_.mu);
      p = estado_.processos.at(chave);
    }
    std::optional<platform::ExitStatus> fim;
    test::wait_until([&] {
      std::lock_guard lk(p->mu);
      auto e = p->filho ? p->filho->try_wait() : Result<std::optional<platform::ExitStatus>>(std::nullopt);
      if (e && *e) fim = **e;
      return fim.has_value();
    }, 30s);
    return fim;
  }
  std::string sonda(const fs::path& arquivo, const std::string& campos) {
    int status = -1;
    auto out = teste::rodar(ffprobe_->string(), {"-v", "error", "-show_entries", campos, "-of", "default=nw=1", arquivo.string()},
                            &status);
    return status == 0 ? out : "ffprobe falhou: " + out;
  }
  std::vector<std::string> eventos() {
    std::lock_guard lk(mu_);
    return eventos_;
  }
  // The entry's child while it has not been waited for.
  std::optional<uint32_t> pid_de(const std::string& chave) {
    std::lock_guard lk(estado_.mu);
    auto it = estado_.processos.find(chave);
    if (it == estado_.processos.end()) return std::nullopt;
    std::lock_guard lf(it->second->mu);
    if (!it->second->filho || it->second->filho->reaped()) return std::nullopt;
    return it->second->filho->pid();
  }
  // Every file of the folder with its size.
  std::map<std::string, uintmax_t> tamanhos(const fs::path& pasta) {
    std::map<std::string, uintmax_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pasta, ec)) out[e.path().filename().string()] = e.file_size(ec);
    return out;
  }

  test::TempDir dir_;
  std::optional<fs::path> ffmpeg_, ffprobe_;
  fs::path fonte_;
  shell::EstadoCftv estado_;
  std::shared_ptr<ManualClock> relogio_ = std::make_shared<ManualClock>();
  ContextoDeCamera ctx_;
  std::mutex mu_;
  std::vector<std::string> eventos_;
};

TEST_F(GravacoesComFfmpeg, TheHlsFolderHoldsAtMostSixSegmentsAndALivePlaylist) {
  ctx_.relogio = Clock::real();  // the watcher polls every 400 ms of real time; nothing restarts a view
  ASSERT_TRUE(iniciar_hls(ctx_, 1, fonte_.string()));
  auto fim = fim_do_ffmpeg("1:hls");
  ASSERT_TRUE(fim);
  EXPECT_TRUE(fim->success()) << fim->text();
  const fs::path pasta = pasta_hls_da_camera(ctx_.dados, 1);
  const auto nomes = nomes_em(pasta);
  size_t segmentos = 0;
  for (const auto& n : nomes) {
    EXPECT_TRUE(nome_hls_valido(n)) << "no temporary file is left: " << n;
    segmentos += n != "index.m3u8";
  }
  const std::string playlist = test::read_file(pasta / "index.m3u8");
  EXPECT_EQ(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
  EXPECT_NE(playlist.find("#EXT-X-TARGETDURATION:2"), std::string::npos) << playlist;
  size_t listados = 0;
  for (const auto& n : nomes) listados += n != "index.m3u8" && playlist.find(n) != std::string::npos;
  EXPECT_EQ(listados, 6u) << playlist;
  // ffmpeg keeps one segment that just left the playlist for a player still reading the previous one
  // (its delete threshold cannot go below 1): six listed, at most one more on disk.
  EXPECT_GE(segmentos, 6u);
  EXPECT_LE(segmentos, 7u);
  const std::string ultimo = *std::max_element(nomes.begin(), nomes.end() - 1, [](auto& a, auto& b) {
    return comparar_segmentos_hls(a, b);
  });
  const std::string sondado = sonda(pasta / ultimo, "format=format_name:stream=codec_name");
  EXPECT_NE(sondado.find("codec_name=h264\n"), std::string::npos) << sondado;
  EXPECT_NE(sondado.find("format_name=mpegts\n"), std::string::npos) << sondado;

  // The watcher's first pass saw what was there; its announcements are valid names in number order.
  ASSERT_TRUE(test::wait_until([&] { return !eventos().empty(); }));
  std::vector<std::string> anunciados;
  for (const auto& e : eventos()) {
    ASSERT_EQ(e.rfind("cftv-hls-arquivo:", 0), 0u) << e;
    if (e != "cftv-hls-arquivo:index.m3u8") anunciados.push_back(e.substr(17));
  }
  EXPECT_TRUE(std::is_sorted(anunciados.begin(), anunciados.end(),
                             [](auto& a, auto& b) { return comparar_segmentos_hls(a, b); }));
}

TEST_F(GravacoesComFfmpeg, ACloudSegmentIsFragmentedMp4) {
  ASSERT_TRUE(iniciar_gravacao_nuvem(ctx_, 2, fonte_.string(), 60s));
  auto fim = fim_do_ffmpeg("2:nuvem");
  ASSERT_TRUE(fim);
  EXPECT_TRUE(fim->success()) << fim->text();
  const fs::path pasta = pasta_nuvem_da_camera(ctx_.dados, 2);
  const auto nomes = nomes_em(pasta);
  ASSERT_EQ(nomes.size(), 1u) << "16 s in one 60-s segment";
  EXPECT_EQ(nomes[0], fmt::format("{:010}-000000000.mp4", segundos_unix(*relogio_)));
  const auto vistas = teste::caixas(test::read_file(pasta / nomes[0]));
  ASSERT_GE(vistas.size(), 3u);
  EXPECT_EQ(vistas[0], "ftyp");
  EXPECT_EQ(vistas[1], "moov");
  EXPECT_EQ(vistas[2], "moof");
  const std::string sondado = sonda(pasta / nomes[0], "format=duration:stream=codec_name");
  EXPECT_TRUE(std::regex_match(sondado, std::regex("codec_name=h264\nduration=1[56]\\.[0-9]+\n"))) << sondado;
}

TEST_F(GravacoesComFfmpeg, ALocalRecordingStoppedByThePageIsAPlayableMp4) {
  if (!test::RtspServer::available()) GTEST_SKIP() << "no RTSP peer in this build";
  test::RtspServer camera({.path = "/stream1", .auth = "digest", .user = "adm", .password = "segredo"});
  ASSERT_TRUE(camera.started()) << camera.error();
  ctx_.ffmpeg = [p = *ffmpeg_] { return std::optional<fs::path>(p); };
  LimpezaLocal limpeza(relogio_);
  auto pasta = iniciar_gravacao_local(ctx_, limpeza, 3, camera.url("adm", "segredo"), 1);
  ASSERT_TRUE(pasta) << pasta.error();
  EXPECT_EQ(fs::path(*pasta), pasta_local_da_camera(ctx_.dados, 3));

  // As soon as ffmpeg has written the file's head the page stops it: on SIGTERM it writes what it has
  // and closes the file, which must then play.
  fs::path gravado;
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& e : fs::directory_iterator(*pasta))
      if (fs::file_size(e.path()) > 0) gravado = e.path();
    return !gravado.empty();
  }, 30s)) << "nothing recorded";
  EXPECT_TRUE(std::regex_match(gravado.filename().string(), std::regex("[0-9]{8}-[0-9]{6}\\.mp4")));
  ASSERT_TRUE(cftv_parar(estado_, 3, "gravar"));
  std::string sondado;
  EXPECT_TRUE(test::wait_until([&] {
    sondado = sonda(gravado, "format=format_name:stream=codec_name");
    return sondado == "codec_name=h264\nformat_name=mov,mp4,m4a,3gp,3g2,mj2\n";
  }, 15s)) << sondado;
}

TEST_F(GravacoesComFfmpeg, ARecordingWhoseCameraStopsSendingIsEndedAndStartedAgain) {
  if (!test::RtspServer::available()) GTEST_SKIP() << "no RTSP peer in this build";
  ctx_.ffmpeg = [p = *ffmpeg_] { return std::optional<fs::path>(p); };
  LimpezaLocal limpeza(relogio_);
  for (const std::string tipo : {"gravar", "nuvem"}) {
    SCOPED_TRACE(tipo);
    ScopedLogCapture log;
    test::RtspServer camera({.path = "/stream1", .auth = "basic", .user = "adm", .password = "segredo"});
    ASSERT_TRUE(camera.started()) << camera.error();
    const int64_t id = tipo == "gravar" ? 4 : 5;
    const std::string chave = chave_de_camera(id, tipo);
    fs::path pasta;
    if (tipo == "gravar") {
      auto r = iniciar_gravacao_local(ctx_, limpeza, id, camera.url("adm", "segredo"), 1);
      ASSERT_TRUE(r) << r.error();
      pasta = pasta_local_da_camera(ctx_.dados, id);
    } else {
      ASSERT_TRUE(iniciar_gravacao_nuvem(ctx_, id, camera.url("adm", "segredo"), 60s));
      pasta = pasta_nuvem_da_camera(ctx_.dados, id);
    }
    const auto primeiro = pid_de(chave);
    ASSERT_TRUE(primeiro);
    // ffmpeg has read the camera's stream and begun its file; then the camera stops sending.
    ASSERT_TRUE(test::wait_until([&] { return !tamanhos(pasta).empty(); }, 30s)) << "nothing recorded";
    ASSERT_TRUE(camera.freeze());

    // The supervisor's clock moves on while the folder stands still: past the bound, ffmpeg is asked
    // to end (and killed after the grace, since a read that waits for the camera does not end on
    // SIGTERM).
    ASSERT_TRUE(test::wait_until([&] {
      if (!test::process_running(*primeiro)) return true;
      relogio_->advance(1s);
      return false;
    }, 60s)) << "the stopped recording was not noticed";
    const std::string aviso = "[cftv] " + chave + ": nada gravado há ";
    bool avisado = false;
    for (const auto& r : log->records()) {
      if (r.message.find(aviso) != std::string::npos) {
        avisado = true;
        EXPECT_EQ(r.level, Level::Warn);
        EXPECT_EQ(r.target, "zeva_crm_lib::filho_de_camera");
      }
    }
    EXPECT_TRUE(avisado);

    // After its pause the supervisor starts ffmpeg again, which records once the camera sends again.
    for (const auto& [nome, tamanho] : tamanhos(pasta)) fs::remove(pasta / nome);
    ASSERT_TRUE(camera.thaw());
    std::optional<uint32_t> segundo;
    ASSERT_TRUE(test::wait_until([&] {
      segundo = pid_de(chave);
      if (segundo && *segundo != *primeiro) return true;
      relogio_->advance(500ms);
      return false;
    }, 30s)) << "not started again";
    EXPECT_TRUE(test::wait_until([&] { return !tamanhos(pasta).empty(); }, 30s)) << "the new ffmpeg records nothing";
    EXPECT_TRUE(test::process_running(*segundo));
    ASSERT_TRUE(cftv_parar(estado_, id, tipo));
  }
}

}  // namespace
}  // namespace zeva::cftv
