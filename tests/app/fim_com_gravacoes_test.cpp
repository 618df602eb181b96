// Every way the program ends on purpose lets a local recording finish its file: the program
// (app_run_with on the headless runtime) records the RTSP camera on 127.0.0.1 with the system's ffmpeg
// into its own camera state, is ended by the tray's quit, a restart into an update, SIGTERM or SIGHUP,
// and ffprobe then reads the last segment to its end (an MP4 whose ffmpeg was killed has no index and
// does not play). ffmpeg sits outside the program's process group, which a terminal signals as a
// whole (a hang-up kills ffmpeg outright). The recording is asked to finish the moment the end is
// asked, even while the UI thread and a command still hold the rest of the end. Skipped where the build
// has no RTSP peer or the system no ffmpeg.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "fake_ffmpeg/fake_ffmpeg.hpp"
#include "gravacao_de_teste.hpp"
#include "rtsp_server/rtsp_server.hpp"
#include "running_app.hpp"

namespace zeva::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Fim { Sair, Atualizar, Sigterm, Sighup };

TEST(FimComGravacoes, EveryWayTheProgramEndsLeavesTheLastSegmentPlayable) {
  if (!test::RtspServer::available()) GTEST_SKIP() << "no RTSP peer in this build";
  const auto video = test::FerramentasDeVideo::do_sistema();
  if (!video) GTEST_SKIP() << "no ffmpeg on this system";
  test::RtspServer camera({.path = "/stream1", .auth = "digest", .user = "adm", .password = "segredo", .pattern = "snow"});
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

    cftv::LimpezaLocal limpeza(Clock::real());
    auto gravacao = test::gravar_camera(app.app(), video->ffmpeg, limpeza, camera.url("adm", "segredo"));
    ASSERT_TRUE(gravacao) << gravacao.error();
    const uint32_t pid = gravacao->pid;
    gravando = pid;
    // A terminal signals the program's process group (Ctrl+C, the hang-up when it closes): ffmpeg leads
    // its own, so that only the program's orderly end reaches it.
    EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));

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
    EXPECT_FALSE(test::process_running(pid)) << "the recording outlived the program";

    const std::string sondado = test::ler_ultimo_segmento(video->ffprobe, gravacao->pasta);
    EXPECT_TRUE(test::toca_ate_o_fim(sondado)) << sondado << " in " << test::arquivos_da_pasta(gravacao->pasta);
  }
}

// The recording is asked to finish the moment the end is asked, not once the loop and the commands
// are over: with the UI thread held by a long call and a command that never ends, SIGTERM still has the
// recording end and finish its file at once.
TEST(FimComGravacoes, TheRecordingFinishesWhileTheUiThreadAndACommandStillHoldTheEnd) {
  if (!test::RtspServer::available()) GTEST_SKIP() << "no RTSP peer in this build";
  const auto video = test::FerramentasDeVideo::do_sistema();
  if (!video) GTEST_SKIP() << "no ffmpeg on this system";
  test::RtspServer camera({.path = "/stream1", .auth = "digest", .user = "adm", .password = "segredo", .pattern = "snow"});
  ASSERT_TRUE(camera.started()) << camera.error();
  test::RunningApp::Setup setup;
  setup.options = [](RunOptions& o) { o.handle_signals = true; };
  test::RunningApp app(std::move(setup));
  ASSERT_TRUE(app.started());
  cftv::LimpezaLocal limpeza(Clock::real());
  auto gravacao = test::gravar_camera(app.app(), video->ffmpeg, limpeza, camera.url("adm", "segredo"));
  ASSERT_TRUE(gravacao) << gravacao.error();

  std::promise<void> soltar;
  auto solto = soltar.get_future().share();
  app.app().run_on_ui([solto] { solto.wait(); });
  (void)app.app().runtime().spawn_blocking([solto] { solto.wait(); });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(test::wait_until([&] { return !test::process_running(gravacao->pid); }, 30s))
      << "the recording waited for the rest of the end";
  soltar.set_value();
  EXPECT_EQ(app.wait(), 0);
  const std::string sondado = test::ler_ultimo_segmento(video->ffprobe, gravacao->pasta);
  EXPECT_TRUE(test::toca_ate_o_fim(sondado)) << sondado << " in " << test::arquivos_da_pasta(gravacao->pasta);
}

}  // namespace
}  // namespace zeva::app
