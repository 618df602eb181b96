// Every way the program ends on purpose lets a local recording finish its file: the program
// (app_run_with on the headless runtime) records the RTSP camera on 127.0.0.1 with the system's ffmpeg
// into its own camera state, is ended by the tray's quit, a restart into an update, SIGTERM or SIGHUP,
// and ffprobe then reads the last segment to its end (an MP4 whose ffmpeg was killed has no index and
// does not play). ffmpeg sits outside the program's process group, which a terminal signals as a
// whole (a hang-up kills ffmpeg outright). Skipped where the build has no RTSP peer or the system no ffmpeg.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>

#include "cftv/contexto_de_camera.hpp"
#include "cftv/execucao_curta.hpp"
#include "cftv/gravacao_local.hpp"
#include "cftv/limpeza_de_gravacoes.hpp"
#include "cftv/processos_das_cameras.hpp"
#include "fake_ffmpeg/fake_ffmpeg.hpp"
#include "platform/process.hpp"
#include "rtsp_server/rtsp_server.hpp"
#include "running_app.hpp"
#include "shell/states.hpp"

namespace zeva::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Fim { Sair, Atualizar, Sigterm, Sighup };

// ffprobe's codec and packet count of the file, every packet read; the failure's text otherwise.
std::string ler_ate_o_fim_com_ffprobe(const fs::path& ffprobe, const fs::path& arquivo) {
  platform::Command c;
  c.program = ffprobe;
  c.args = {"-v", "error", "-count_packets", "-show_entries", "stream=codec_name,nb_read_packets", "-of", "default=nw=1",
            arquivo.string()};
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

std::optional<uint32_t> ffmpeg_da_gravacao(shell::EstadoCftv& estado) {
  std::lock_guard lk(estado.mu);
  auto it = estado.processos.find(cftv::chave_de_camera(1, "gravar"));
  if (it == estado.processos.end()) return std::nullopt;
  std::lock_guard lf(it->second->mu);
  if (!it->second->filho) return std::nullopt;
  return it->second->filho->pid();
}

TEST(FimComGravacoes, EveryWayTheProgramEndsLeavesTheLastSegmentPlayable) {
  if (!test::RtspServer::available()) GTEST_SKIP() << "no RTSP peer in this build";
  const auto ffmpeg = platform::find_on_path("ffmpeg");
  const auto ffprobe = platform::find_on_path("ffprobe");
  if (!ffmpeg || !ffprobe) GTEST_SKIP() << "no ffmpeg on this system";
  test::RtspServer camera({.path = "/stream1", .auth = "digest", .user = "adm", .password = "segredo"});
  ASSERT_TRUE(camera.started()) << camera.error();

  for (Fim fim : {Fim::Sair, Fim::Atualizar, Fim::Sigterm, Fim::Sighup}) {
    SCOPED_TRACE(static_cast<int>(fim));
    ScopedLogCapture log;
    // The restart stands in for the exec that would replace the process (and so kill its children):
    // by then the recording must have ended by itself.
    std::atomic<uint32_t> gravando{0};
    std::atomic<bool> reiniciou{false}, ffmpeg_no_reinicio{false};
    test::RunningApp::Setup setup;
    setup.options = [&](RunOptions& o) {
      o.handle_signals = true;
      o.relaunch = [&](const fs::path&, const std::vector<std::string>&) {
        ffmpeg_no_reinicio = test::process_running(gravando.load());
        reiniciou = true;
        return 0;
      };
    };
    test::RunningApp app(std::move(setup));
    ASSERT_TRUE(app.started());

    cftv::ContextoDeCamera ctx;
    ctx.estado = app.app().state<shell::EstadoCftv>().get();
    ctx.ffmpeg = [p = *ffmpeg] { return std::optional<fs::path>(p); };
    ctx.dados = app.paths().roaming;
    ctx.relogio = Clock::real();
    ctx.emitir = [](std::string_view, const Json&) {};
    cftv::LimpezaLocal limpeza(Clock::real());
    auto pasta = cftv::iniciar_gravacao_local(ctx, limpeza, 1, camera.url("adm", "segredo"), 1);
    ASSERT_TRUE(pasta) << pasta.error();
    const auto pid = ffmpeg_da_gravacao(*ctx.estado);
    ASSERT_TRUE(pid);
    gravando = *pid;
    // A terminal signals the program's process group (Ctrl+C, the hang-up when it closes): ffmpeg leads
    // its own, so that only the program's orderly end reaches it.
    EXPECT_EQ(::getpgid(static_cast<pid_t>(*pid)), static_cast<pid_t>(*pid));
    // ffmpeg has read the camera's stream and begun its file.
    ASSERT_TRUE(test::wait_until([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(*pasta, ec))
        if (e.file_size(ec) > 0) return true;
      return false;
    }, 30s)) << "nothing recorded";

    switch (fim) {
      case Fim::Sair: app.app().exit(0); break;  // what the tray's quit does
      case Fim::Atualizar: app.app().restart_into("/opt/zeva/zeva-crm-desktop"); break;
      case Fim::Sigterm: ASSERT_EQ(::kill(::getpid(), SIGTERM), 0); break;
      case Fim::Sighup: ASSERT_EQ(::kill(::getpid(), SIGHUP), 0); break;
    }
    if (fim == Fim::Sigterm || fim == Fim::Sighup) {
      ASSERT_TRUE(test::wait_until([&] { return log->contains("received, ending"); })) << "the signal was not taken";
    }
    if (fim == Fim::Atualizar) {
      ASSERT_TRUE(test::wait_until([&] { return reiniciou.load(); }, 30s));
      EXPECT_FALSE(ffmpeg_no_reinicio) << "the recording still ran when the program was replaced";
    }
    EXPECT_EQ(app.stop(), 0);
    EXPECT_FALSE(test::process_running(*pid)) << "the recording outlived the program";

    // The last segment of the camera is the one ffmpeg was writing.
    std::vector<fs::path> arquivos;
    for (const auto& e : fs::directory_iterator(*pasta)) arquivos.push_back(e.path());
    ASSERT_FALSE(arquivos.empty());
    const fs::path ultimo = *std::max_element(arquivos.begin(), arquivos.end());
    const std::string sondado = ler_ate_o_fim_com_ffprobe(*ffprobe, ultimo);
    EXPECT_TRUE(std::regex_match(sondado, std::regex("codec_name=h264\nnb_read_packets=[1-9][0-9]*\n"))) << sondado;
  }
}

// The recording is asked to finish the moment the end is asked, not once the loop and the commands
// are over: with the UI thread held by a long call and a command that never ends, SIGTERM still has the
// recording end and finish its file at once.
TEST(FimComGravacoes, TheRecordingFinishesWhileTheUiThreadAndACommandStillHoldTheEnd) {
  if (!test::RtspServer::available()) GTEST_SKIP() << "no RTSP peer in this build";
  const auto ffmpeg = platform::find_on_path("ffmpeg");
  const auto ffprobe = platform::find_on_path("ffprobe");
  if (!ffmpeg || !ffprobe) GTEST_SKIP() << "no ffmpeg on this system";
  test::RtspServer camera({.path = "/stream1", .auth = "digest", .user = "adm", .password = "segredo"});
  ASSERT_TRUE(camera.started()) << camera.error();
  ScopedLogCapture log;
  test::RunningApp::Setup setup;
  setup.options = [](RunOptions& o) { o.handle_signals = true; };
  test::RunningApp app(std::move(setup));
  ASSERT_TRUE(app.started());

  cftv::ContextoDeCamera ctx;
  ctx.estado = app.app().state<shell::EstadoCftv>().get();
  ctx.ffmpeg = [p = *ffmpeg] { return std::optional<fs::path>(p); };
  ctx.dados = app.paths().roaming;
  ctx.relogio = Clock::real();
  ctx.emitir = [](std::string_view, const Json&) {};
  cftv::LimpezaLocal limpeza(Clock::real());
  auto pasta = cftv::iniciar_gravacao_local(ctx, limpeza, 1, camera.url("adm", "segredo"), 1);
  ASSERT_TRUE(pasta) << pasta.error();
  const auto pid = ffmpeg_da_gravacao(*ctx.estado);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(test::wait_until([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(*pasta, ec))
      if (e.file_size(ec) > 0) return true;
    return false;
  }, 30s)) << "nothing recorded";

  std::promise<void> soltar;
  auto solto = soltar.get_future().share();
  app.app().run_on_ui([solto] { solto.wait(); });
  (void)app.app().runtime().spawn_blocking([solto] { solto.wait(); });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(test::wait_until([&] { return !test::process_running(*pid); }, 30s)) << "the recording waited for the rest of the end";
  soltar.set_value();
  EXPECT_EQ(app.wait(), 0);

  std::vector<fs::path> arquivos;
  for (const auto& e : fs::directory_iterator(*pasta)) arquivos.push_back(e.path());
  ASSERT_FALSE(arquivos.empty());
  const std::string sondado = ler_ate_o_fim_com_ffprobe(*ffprobe, *std::max_element(arquivos.begin(), arquivos.end()));
  EXPECT_TRUE(std::regex_match(sondado, std::regex("codec_name=h264\nnb_read_packets=[1-9][0-9]*\n"))) << sondado;
}

}  // namespace
}  // namespace zeva::app
