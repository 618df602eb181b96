// Debian's ffmpeg against a real RTSP camera on 127.0.0.1 (gst-rtsp-server): the live stream reaches
// the page as fragmented MP4 behind Basic and Digest authentication, and killing the program leaves
// no ffmpeg behind. Skipped where the build has no RTSP peer or the system no ffmpeg.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "app_de_cameras.hpp"
#include "cftv/alvo_camera.hpp"
#include "cftv/ao_vivo.hpp"
#include "fake_ffmpeg/fake_ffmpeg.hpp"
#include "midia_de_teste.hpp"
#include "platform/process.hpp"
#include "rtsp_server/rtsp_server.hpp"

namespace zeva::cftv {
namespace {

using namespace std::chrono_literals;

class CameraDeVerdade : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::RtspServer::available()) GTEST_SKIP() << "no RTSP peer in this build";
    ffmpeg_ = platform::find_on_path("ffmpeg");
    if (!ffmpeg_) GTEST_SKIP() << "no ffmpeg on this system";
  }
  std::optional<std::filesystem::path> ffmpeg_;
};

TEST_F(CameraDeVerdade, TheLiveStreamIsFragmentedMp4BehindBasicAndDigest) {
  for (const char* auth : {"basic", "digest"}) {
    SCOPED_TRACE(auth);
    const std::string senha = "p:@ss w%ç";
    test::RtspServer camera({.path = "/stream1", .auth = auth, .user = "adm", .password = senha});
    ASSERT_TRUE(camera.started()) << camera.error();
    teste::AppDeCameras app(teste::ffmpeg_em(*ffmpeg_));
    // The address as montar_url_rtsp builds it, on a loopback camera that its host rule would refuse.
    const std::string url = "rtsp://adm:" + codificar_percentual(senha) + "@127.0.0.1:" + std::to_string(camera.port()) + "/stream1";
    const FonteDoFfmpeg fonte = [p = *ffmpeg_] { return std::optional(p); };
    ASSERT_TRUE(iniciar_ao_vivo(app.estado(), fonte, 3, url, app.handle().channel("main", 9)));

    // The first fragment, or the end of the stream: a stream that ends without one fails at once.
    std::vector<std::string> vistas;
    EXPECT_TRUE(test::wait_until([&] {
      vistas = teste::caixas(app.bytes(9));
      return vistas.size() >= 3 || app.terminou(9);
    }, 30s)) << "bytes: " << app.bytes(9).size();
    ASSERT_GE(vistas.size(), 3u) << "bytes: " << app.bytes(9).size() << (app.terminou(9) ? "; the stream ended" : "");
    EXPECT_EQ(vistas[0], "ftyp");
    EXPECT_EQ(vistas[1], "moov");
    EXPECT_EQ(vistas[2], "moof");

    ASSERT_TRUE(cftv_parar(app.estado(), 3, "vivo"));
    EXPECT_TRUE(test::wait_until([&] { return app.terminou(9); }));
  }
}

TEST_F(CameraDeVerdade, KillingTheProgramLeavesNoFfmpeg) {
  test::RtspServer camera({.path = "/stream1", .auth = "digest", .user = "adm", .password = "segredo"});
  ASSERT_TRUE(camera.started()) << camera.error();
  test::TempDir dir;
  platform::Command c;
  c.program = ZEVA_PROGRAMA_DE_CAMERAS;
  c.args = {ffmpeg_->string(), camera.url("adm", "segredo"), (dir / "gravacao.mp4").string()};
  c.out = platform::Stdio::Pipe;
  auto programa = platform::spawn(c);
  ASSERT_TRUE(programa) << programa.error();
  UniqueFd out = programa->take_stdout();
  std::string linha;
  char ch;
  while (linha.find('\n') == std::string::npos) {
    pollfd p{out.get(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 30'000), 0) << "the program never recorded";
    ASSERT_EQ(::read(out.get(), &ch, 1), 1) << "the program ended: " << programa->wait()->text();
    linha.push_back(ch);
  }
  ASSERT_EQ(linha.rfind("ffmpeg ", 0), 0u) << linha;
  const uint32_t ffmpeg = static_cast<uint32_t>(std::stoul(linha.substr(7)));
  ASSERT_TRUE(test::process_running(ffmpeg));

  ASSERT_TRUE(programa->send_signal(SIGKILL));
  EXPECT_EQ(programa->wait()->text(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(test::wait_until([&] { return !test::process_running(ffmpeg); })) << "ffmpeg outlived the program";
}

}  // namespace
}  // namespace zeva::cftv
