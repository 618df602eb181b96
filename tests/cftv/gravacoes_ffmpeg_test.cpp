// The three recording kinds with the system's ffmpeg, each run checked with ffprobe: the HLS view
// keeps at most six segments and a playlist without an end marker, a cloud segment is fragmented MP4
// (ftyp, moov, then moof), a local recording stopped by the page is a fragmented MP4 that plays to its
// end, and the recordings of a camera that stops sending (the connection left open) end by themselves
// with files that play to their end, read as restarting, and resume once the camera sends, while a
// 1-fps camera records on with its first children. Whatever ends a recording (the page's stop or the
// program's end while its camera is silent, a kill while it sends) its segment plays to its last
// complete fragment, and a camera that sends nothing but one picture every 12 s records. The HLS and
// cloud runs read a generated file in place of a camera (a wrapper drops the RTSP input's options, so
// ffmpeg reads it at full speed); the other runs read RTSP cameras on 127.0.0.1. The application
// folder holds a '%' in its path, which the output patterns must keep.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "cftv/gravacao_local.hpp"
#include "cftv/gravacao_nuvem.hpp"
#include "cftv/medir_video.hpp"
#include "cftv/nomes_de_gravacao.hpp"
#include "cftv/processos_das_cameras.hpp"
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

// The supervisors' and watchers' clock of the camera runs: it moves only when the test advances it, as a
// ManualClock does, but a supervisor's half-second look at its child passes in a few milliseconds of
// real time without moving it. So a child that ends by itself is seen at once, while the watch's bound
// and the pauses before restarts stay wherever the test keeps the clock.
class RelogioDasCameras final : public Clock {
 public:
  SystemTime now_system() const override { return base_.now_system(); }
  SteadyTime now_steady() const override { return base_.now_steady(); }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (d >= 1s) return base_.sleep_for(d, stop);
    std::this_thread::sleep_for(5ms);
    return !stop.stop_requested();
  }
  void advance(std::chrono::nanoseconds d) { base_.advance(d); }

 private:
  ManualClock base_;
};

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
                              "  case \"$a\" in -rtsp_transport|-timeout) skip=1; continue;; esac\n  set -- \"$@\" \"$a\"\ndone\n"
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
  // Starts the camera's local ("gravar") or 60-s cloud ("nuvem") recording, and answers its folder.
  static Result<fs::path> gravar(const ContextoDeCamera& ctx, LimpezaLocal& limpeza, int64_t id, const std::string& tipo,
                                 const std::string& url) {
    if (tipo == "gravar") {
      auto r = iniciar_gravacao_local(ctx, limpeza, id, url, 1);
      if (!r) return fail(r.error());
      return pasta_local_da_camera(ctx.dados, id);
    }
    auto r = iniciar_gravacao_nuvem(ctx, id, url, 60s);
    if (!r) return fail(r.error());
    return pasta_nuvem_da_camera(ctx.dados, id);
  }
  // The top-level boxes of a segment that are whole, and where the last of them ends.
  struct Caixas {
    std::vector<std::string> nomes;
    size_t fim = 0;
    std::string texto() const {
      std::string t;
      for (const auto& c : nomes) t += c + " ";
      return t;
    }
  };
  static Caixas caixas_inteiras(const std::string& b) {
    Caixas c;
    while (c.fim + 8 <= b.size()) {
      const size_t i = c.fim;
      const uint32_t n = (uint32_t(uint8_t(b[i])) << 24) | (uint32_t(uint8_t(b[i + 1])) << 16) |
                         (uint32_t(uint8_t(b[i + 2])) << 8) | uint32_t(uint8_t(b[i + 3]));
      if (n < 8 || n > b.size() - i) break;
      c.nomes.push_back(b.substr(i + 4, 4));
      c.fim += n;
    }
    return c;
  }
  // The frames of the segment's whole boxes, as ffprobe reads them from a copy cut after the last one.
  long quadros_inteiros(const fs::path& arquivo) {
    const std::string b = test::read_file(arquivo);
    const fs::path copia = dir_.path() / "inteiro.mp4";
    test::write_file(copia, b.substr(0, caixas_inteiras(b).fim));
    const std::string pacotes = teste::rodar(
        ffprobe_->string(),
        {"-v", "error", "-count_packets", "-show_entries", "stream=nb_read_packets", "-of", "default=nw=1", copia.string()});
    long quadros = 0;
    return std::sscanf(pacotes.c_str(), "nb_read_packets=%ld", &quadros) == 1 ? quadros : 0;
  }

  // How a segment's ffmpeg ended: it finished the file, or it was killed.
  enum class Fim { Terminado, Morto };
  // "" when a segment plays to its last complete fragment, else what is wrong: it is fragmented MP4
  // (ftyp, moov, then fragments of moof and mdat); a finished one ends with its fragment index (mfra)
  // and its boxes fill the file exactly, while a killed one may end inside the fragment it was writing;
  // its whole fragments hold at least `minimo` frames (at least one) and every one of them decodes.
  // `congelada`: the camera froze while this file was written; the camera peer is stopped with
  // SIGSTOP, which can cut the picture it was sending, and the last frame may then lack its end (as
  // with a real camera that stops mid-picture): every frame before it decodes. The decoder runs on one
  // thread: a decoder of several threads has taken in (and judged) the cut picture before the last
  // frame asked for comes out.
  std::string toca_ate_o_fim(const fs::path& arquivo, Fim fim, bool congelada = false, long minimo = 1) {
    const std::string b = test::read_file(arquivo);
    const Caixas c = caixas_inteiras(b);
    if (fim == Fim::Terminado && c.fim != b.size())
      return fmt::format("it ends inside a box at byte {} of {}: {}", c.fim, b.size(), c.texto());
    if (c.nomes.size() < 2 || c.nomes[0] != "ftyp" || c.nomes[1] != "moov") return "not fragmented MP4: " + c.texto();
    const size_t fragmentos_ate = c.nomes.size() - (fim == Fim::Terminado ? 1 : 0);
    if (fim == Fim::Terminado && c.nomes.back() != "mfra") return "no fragment index at its end: " + c.texto();
    for (size_t k = 2; k < fragmentos_ate; ++k)
      if (c.nomes[k] != ((k % 2 == 0) ? "moof" : "mdat")) return "not fragmented MP4: " + c.texto();
    const long quadros = quadros_inteiros(arquivo);
    if (quadros < std::max(minimo, 1L)) return fmt::format("{} frames in its whole fragments, {} before its end", quadros, minimo);
    std::vector<std::string> args = {"-v", "error", "-xerror", "-threads", "1", "-i", (dir_.path() / "inteiro.mp4").string()};
    if (congelada && quadros > 1) args.insert(args.end(), {"-frames:v", std::to_string(quadros - 1)});
    args.insert(args.end(), {"-f", "null", "-"});
    int status = -1;
    teste::rodar(ffmpeg_->string(), args, &status);
    if (status != 0) return "a frame does not decode";
    return "";
  }
  // The newest file of the folder (the one a recording writes).
  static fs::path ultimo(const fs::path& pasta) {
    const auto nomes = test::names_in(pasta);
    return nomes.empty() ? fs::path() : pasta / *std::max_element(nomes.begin(), nomes.end());
  }
  // The whole fragments of the folder's newest file.
  static size_t fragmentos(const fs::path& pasta) {
    const fs::path f = ultimo(pasta);
    if (f.empty()) return 0;
    const auto c = caixas_inteiras(test::read_file(f));
    return static_cast<size_t>(std::count(c.nomes.begin(), c.nomes.end(), "moof"));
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
  const auto nomes = test::names_in(pasta);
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
  const auto nomes = test::names_in(pasta);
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

TEST_F(GravacoesComFfmpeg, ALocalRecordingStoppedByThePageIsAFragmentedMp4ThatPlaysToItsEnd) {
  if (!test::RtspServer::available()) GTEST_SKIP() << "no RTSP peer in this build";
  test::RtspServer camera({.path = "/stream1", .auth = "digest", .user = "adm", .password = "segredo"});
  ASSERT_TRUE(camera.started()) << camera.error();
  ctx_.ffmpeg = [p = *ffmpeg_] { return std::optional<fs::path>(p); };
  LimpezaLocal limpeza(relogio_);
  auto pasta = iniciar_gravacao_local(ctx_, limpeza, 3, camera.url("adm", "segredo"), 1);
  ASSERT_TRUE(pasta) << pasta.error();
  EXPECT_EQ(fs::path(*pasta), pasta_local_da_camera(ctx_.dados, 3));

  // As soon as ffmpeg has written the file's head the page stops it: on SIGTERM it writes what it has
  // and closes the file with its fragment index, and the file then plays to its end.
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
    return sondado == "codec_name=h264\nformat_name=mov,mp4,m4a,3gp,3g2,mj2\n" && toca_ate_o_fim(gravado, Fim::Terminado) == "";
  }, 15s)) << sondado << toca_ate_o_fim(gravado, Fim::Terminado);
}

TEST_F(GravacoesComFfmpeg, AFrozenCameraEndsItsRecordingsWithPlayableFilesAndTheyResumeWhileAOneFpsCameraRecordsOn) {
  if (!test::RtspServer::available()) GTEST_SKIP() << "no RTSP peer in this build";
  test::RtspServer camera({.path = "/stream1", .auth = "basic", .user = "adm", .password = "segredo"});
  test::RtspServer lenta({.path = "/stream1", .auth = "digest", .user = "adm", .password = "segredo", .fps = 1});
  ASSERT_TRUE(camera.started()) << camera.error();
  ASSERT_TRUE(lenta.started()) << lenta.error();
  ScopedLogCapture log;
  ctx_.ffmpeg = [p = *ffmpeg_] { return std::optional<fs::path>(p); };
  // Each camera's recordings on a clock of their own: the frozen camera's moves when the test lets its
  // supervisors restart; the slow camera's never does, so only ffmpeg's own read timeout could end them.
  auto relogio = std::make_shared<RelogioDasCameras>();
  // ffmpeg gives up on a silent camera after twice its read timeout: a short one keeps the test short,
  // and is still far above the slow camera's second between pictures.
  ctx_.prazo_da_camera = 4s;
  ContextoDeCamera ctx_lenta = ctx_;
  ctx_lenta.relogio = std::make_shared<RelogioDasCameras>();
  ctx_.relogio = relogio;
  LimpezaLocal limpeza(relogio);

  struct Gravacao {
    int64_t id;
    std::string tipo;
    bool congela;
    std::string chave;
    fs::path pasta;
    uint32_t pid = 0;
  };
  std::vector<Gravacao> gravacoes = {
      {4, "gravar", true, {}, {}, 0}, {5, "nuvem", true, {}, {}, 0}, {6, "gravar", false, {}, {}, 0}, {7, "nuvem", false, {}, {}, 0}};
  for (auto& g : gravacoes) {
    const ContextoDeCamera& ctx = g.congela ? ctx_ : ctx_lenta;
    const std::string url = (g.congela ? camera : lenta).url("adm", "segredo");
    g.chave = chave_de_camera(g.id, g.tipo);
    auto pasta = gravar(ctx, limpeza, g.id, g.tipo, url);
    ASSERT_TRUE(pasta) << pasta.error();
    g.pasta = *pasta;
    const auto pid = pid_de(g.chave);
    ASSERT_TRUE(pid);
    g.pid = *pid;
  }
  auto listadas = [&] {
    std::map<std::string, uint32_t> out;
    for (const auto& c : processos_das_cameras(estado_)) out[chave_de_camera(c.camera_id, c.tipo)] = c.pid;
    return out;
  };
  EXPECT_EQ(listadas().size(), gravacoes.size());
  // ffmpeg opens its file once its camera's picture arrived.
  ASSERT_TRUE(test::wait_until([&] {
    return std::all_of(gravacoes.begin(), gravacoes.end(), [&](const Gravacao& g) { return !tamanhos(g.pasta).empty(); });
  }, 60s)) << "nothing recorded";

  // The camera stops sending, its connections left open. Its recordings' ffmpeg give up reading it and
  // end by themselves, each closing its file; the supervisors' clock stands still meanwhile, so their
  // watch asked nothing.
  ASSERT_TRUE(camera.freeze());
  for (const auto& g : gravacoes) {
    if (!g.congela) continue;
    EXPECT_TRUE(test::wait_until([&] { return pid_de(g.chave) != g.pid; }, 60s)) << g.chave << " did not end by itself";
  }
  // They read as restarting; the slow camera's recordings, by the same children, as recording.
  std::map<std::string, uint32_t> so_a_lenta;
  for (const auto& g : gravacoes)
    if (!g.congela) so_a_lenta[g.chave] = g.pid;
  EXPECT_EQ(listadas(), so_a_lenta);
  // The segments they wrote play to their end, the one they stopped in included.
  std::map<std::string, std::vector<std::string>> parados;
  for (const auto& g : gravacoes) {
    if (!g.congela) continue;
    parados[g.chave] = test::names_in(g.pasta);
    ASSERT_FALSE(parados[g.chave].empty()) << g.chave;
    for (const auto& n : parados[g.chave])
      EXPECT_EQ(toca_ate_o_fim(g.pasta / n, Fim::Terminado, true), "") << g.chave << ": " << n;
  }

  // After their first pause the supervisors start ffmpeg again, which waits on the silent camera:
  // still restarting. (The clock moves in small steps until both have: a supervisor may not be asleep
  // yet when it first moves.)
  auto congeladas_de_novo = [&] {
    return std::all_of(gravacoes.begin(), gravacoes.end(),
                       [&](const Gravacao& g) { return !g.congela || pid_de(g.chave).has_value(); });
  };
  EXPECT_TRUE(test::wait_until([&] {
    if (congeladas_de_novo()) return true;
    relogio->advance(100ms);
    std::this_thread::sleep_for(20ms);
    return false;
  })) << "not started again";
  EXPECT_EQ(listadas(), so_a_lenta);

  // The camera sends again: each recording resumes into a new file and reads as recording again.
  ASSERT_TRUE(camera.thaw());
  ASSERT_TRUE(test::wait_until([&] {
    if (listadas().size() == gravacoes.size()) return true;
    // Past the next pauses and on to the watch's measures, slowly enough that a child that records
    // shows it well within the watch's bound.
    relogio->advance(100ms);
    std::this_thread::sleep_for(20ms);
    return false;
  }, 60s)) << "the recordings did not resume";
  for (const auto& g : gravacoes) {
    if (!g.congela) continue;
    const auto nomes = test::names_in(g.pasta);
    EXPECT_GT(nomes.size(), parados[g.chave].size()) << g.chave;
    for (const auto& n : parados[g.chave]) EXPECT_NE(std::find(nomes.begin(), nomes.end(), n), nomes.end()) << n;
  }

  // The slow camera never went silent for ffmpeg's read timeout: its first children record on.
  for (const auto& g : gravacoes) {
    if (!g.congela) {
      EXPECT_EQ(pid_de(g.chave), g.pid) << g.chave;
    }
  }

  // One line when each frozen recording began to restart and one when it records again (written just
  // after its entry changed); nothing from the watch, and nothing about the slow camera.
  const std::map<std::string, int> esperadas = {
      {"4:gravar terminou", 1}, {"4:gravar de novo", 1}, {"5:nuvem terminou", 1}, {"5:nuvem de novo", 1}};
  std::map<std::string, int> linhas;
  test::wait_until([&] {
    linhas.clear();
    const std::regex fim(R"(\[cftv\] ([0-9]+:[a-z]+): ffmpeg terminou \(exit status: [0-9]+\); a gravação recomeça)");
    const std::regex volta(R"(\[cftv\] ([0-9]+:[a-z]+): gravando de novo)");
    for (const auto& r : log->records()) {
      if (r.target != "zeva_crm_lib::filho_de_camera") continue;
      std::smatch m;
      if (std::regex_match(r.message, m, fim)) ++linhas[m[1].str() + " terminou"];
      else if (std::regex_match(r.message, m, volta)) ++linhas[m[1].str() + " de novo"];
      else ++linhas[r.message];
    }
    return linhas == esperadas;
  });
  EXPECT_EQ(linhas, esperadas);
  for (const auto& g : gravacoes) ASSERT_TRUE(cftv_parar(estado_, g.id, g.tipo));
}

TEST_F(GravacoesComFfmpeg, WhateverEndsARecordingItsSegmentPlaysToItsLastCompleteFragment) {
  if (!test::RtspServer::available()) GTEST_SKIP() << "no RTSP peer in this build";
  test::RtspServer camera({.path = "/stream1", .auth = "digest", .user = "adm", .password = "segredo"});
  ASSERT_TRUE(camera.started()) << camera.error();
  ctx_.ffmpeg = [p = *ffmpeg_] { return std::optional<fs::path>(p); };
  // A killed child's supervisor waits for a pause that this clock never lets pass: nothing restarts.
  auto relogio = std::make_shared<RelogioDasCameras>();
  ctx_.relogio = relogio;
  LimpezaLocal limpeza(relogio);
  // The recordings that the program's end stops live in a camera state of their own.
  shell::EstadoCftv estado_do_fim;
  ContextoDeCamera ctx_do_fim = ctx_;
  ctx_do_fim.estado = &estado_do_fim;

  enum class Como { Parar, FimDoPrograma, Matar };
  struct Caso {
    int64_t id;
    std::string tipo;
    Como como;
    fs::path pasta{};
    uint32_t pid = 0;
    long quadros = 0;  // whole on disk before the end
  };
  std::vector<Caso> casos = {{10, "gravar", Como::Parar},  {11, "nuvem", Como::Parar},  {12, "gravar", Como::FimDoPrograma},
                             {13, "nuvem", Como::FimDoPrograma}, {14, "gravar", Como::Matar}, {15, "nuvem", Como::Matar}};
  for (auto& c : casos) {
    auto pasta = gravar(c.como == Como::FimDoPrograma ? ctx_do_fim : ctx_, limpeza, c.id, c.tipo, camera.url("adm", "segredo"));
    ASSERT_TRUE(pasta) << pasta.error();
    c.pasta = *pasta;
    auto& estado = c.como == Como::FimDoPrograma ? estado_do_fim : estado_;
    std::lock_guard lk(estado.mu);
    auto& p = *estado.processos.at(chave_de_camera(c.id, c.tipo));
    std::lock_guard lf(p.mu);
    c.pid = p.filho->pid();
  }
  // Two fragments each: a key frame closed one, and the next one is under way.
  ASSERT_TRUE(test::wait_until([&] {
    return std::all_of(casos.begin(), casos.end(), [&](const Caso& c) { return fragmentos(c.pasta) >= 2; });
  }, 60s)) << "nothing recorded";

  // A crash (or a power cut) while the camera sends.
  for (auto& c : casos) {
    if (c.como != Como::Matar) continue;
    c.quadros = quadros_inteiros(ultimo(c.pasta));
    ASSERT_EQ(::kill(static_cast<pid_t>(c.pid), SIGKILL), 0);
  }
  // The camera goes silent with its connections open; ffmpeg, waiting on it, does not act on SIGTERM
  // within the grace of a stop or of the program's end, and is killed.
  ASSERT_TRUE(camera.freeze());
  std::this_thread::sleep_for(1s);
  for (auto& c : casos)
    if (c.como != Como::Matar) c.quadros = quadros_inteiros(ultimo(c.pasta));
  for (const auto& c : casos) {
    if (c.como == Como::Parar) {
      ASSERT_TRUE(cftv_parar(estado_, c.id, c.tipo));
    }
  }
  pedir_fim_das_cameras(estado_do_fim);
  esperar_fim_das_cameras(std::chrono::steady_clock::now() + kEsperaNoFimDoPrograma);

  for (const auto& c : casos) {
    ASSERT_EQ(test::names_in(c.pasta).size(), 1u) << c.id;
    EXPECT_EQ(toca_ate_o_fim(ultimo(c.pasta), Fim::Morto, false, c.quadros), "") << c.id << " " << c.tipo;
    // The page's measure of a video reads it too.
    const auto medida = classificar_medida(medir_video(*ffmpeg_, ultimo(c.pasta)));
    EXPECT_EQ(medida.ehVideo, true) << c.id;
    EXPECT_EQ(medida.largura, 320u) << c.id;
    EXPECT_GT(medida.duracaoS.value_or(0), 0.5) << c.id;
  }
}

TEST_F(GravacoesComFfmpeg, ACameraThatSendsNothingButAPictureEvery12SecondsRecords) {
  if (!test::RtspServer::available()) GTEST_SKIP() << "no RTSP peer in this build";
  test::RtspServer camera(
      {.path = "/stream1", .auth = "digest", .user = "adm", .password = "segredo", .seconds_per_picture = 12, .rtcp = false});
  ASSERT_TRUE(camera.started()) << camera.error();
  ctx_.ffmpeg = [p = *ffmpeg_] { return std::optional<fs::path>(p); };
  auto relogio = std::make_shared<RelogioDasCameras>();  // a child that ended would never be replaced
  ctx_.relogio = relogio;
  LimpezaLocal limpeza(relogio);
  std::vector<std::pair<std::string, fs::path>> gravacoes;
  std::map<std::string, uint32_t> pids;
  for (const auto& [id, tipo] : {std::pair<int64_t, std::string>{20, "gravar"}, {21, "nuvem"}}) {
    auto pasta = gravar(ctx_, limpeza, id, tipo, camera.url("adm", "segredo"));
    ASSERT_TRUE(pasta) << pasta.error();
    const std::string chave = chave_de_camera(id, tipo);
    gravacoes.emplace_back(chave, *pasta);
    const auto pid = pid_de(chave);
    ASSERT_TRUE(pid) << chave;
    pids[chave] = *pid;
  }
  // ffmpeg's probe of the camera reads several pictures before the first file; then the file takes a
  // fragment at every picture, 12 s of silence apart, while the children that started go on.
  std::map<std::string, size_t> primeiros;
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& [chave, pasta] : gravacoes)
      if (size_t n = fragmentos(pasta); n > 0) primeiros.emplace(chave, n);
    return primeiros.size() == gravacoes.size();
  }, 150s)) << "nothing recorded";
  EXPECT_TRUE(test::wait_until([&] {
    return std::all_of(gravacoes.begin(), gravacoes.end(),
                       [&](const auto& g) { return fragmentos(g.second) > primeiros[g.first]; });
  }, 60s)) << "the next picture was not recorded";
  for (const auto& [chave, pasta] : gravacoes) EXPECT_EQ(pid_de(chave), pids[chave]) << chave << " ended";
  EXPECT_EQ(processos_das_cameras(estado_).size(), 2u) << "a recording reads as restarting";
}

}  // namespace
}  // namespace zeva::cftv
