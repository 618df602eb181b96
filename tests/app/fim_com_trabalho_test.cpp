// The program's end with heavy page work running beside a recording: the program (its own process,
// zeva-programa-com-trabalho) records the RTSP camera on 127.0.0.1 with the system's ffmpeg, decodes a
// large PNG, makes a light copy of a long video, uploads a part to a storage service on 127.0.0.1 that
// never answers, and sends to a local companion service that never answers either. Ended by SIGTERM
// or by the tray's quit, it is gone within a bound far below what that work would hold it (the upload
// alone keeps its part for two minutes), the recording's last segment reads to its end with ffprobe,
// the copy's unfinished file is gone, and no process of it is left. Skipped where the build has no
// RTSP peer or the system no ffmpeg.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "config/context.hpp"
#include "core/fd.hpp"
#include "core/paths.hpp"
#include "peers/http_server/http_server.hpp"
#include "gravacao_de_teste.hpp"
#include "platform/process.hpp"
#include "rtsp_server/rtsp_server.hpp"
#include "support/test_support.hpp"
#include "zeva_build_settings.hpp"

namespace zeva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Well past the end's own bound (the recordings' 5 s), and far below what the page's work would hold
// the end: the upload's part may take 120 s, the companion service's send 30 s.
constexpr auto kFimNoMaximo = 25s;

// The system's program with these arguments; false when it fails.
bool rodar(const fs::path& programa, std::vector<std::string> args) {
  platform::Command c;
  c.program = programa;
  c.args = std::move(args);
  auto filho = platform::spawn(c);
  if (!filho) return false;
  auto st = filho->wait();
  return st && st->success();
}

// Reads the program's output until a line holds `marca` (watchdog: 120 s, the program runs under the
// sanitizers beside an encoder).
bool ler_ate(int fd, const std::string& marca, std::string& visto) {
  char buf[4096];
  const auto limite = Steady::now() + 120s;
  while (visto.find(marca) == std::string::npos) {
    if (Steady::now() > limite) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    visto.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Processes whose command line names the folder (the program's ffmpeg children work inside it).
std::vector<std::string> processos_na_pasta(const fs::path& pasta) {
  std::vector<std::string> achados;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string nome = e.path().filename();
    if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string linha = test::read_file(e.path() / "cmdline");
    std::replace(linha.begin(), linha.end(), '\0', ' ');
    if (linha.find(pasta.string()) != std::string::npos && linha.find("zeva-programa-com-trabalho") == std::string::npos)
      achados.push_back(nome + ": " + linha);
  }
  return achados;
}

enum class Fim { Sigterm, Sair };

TEST(FimComTrabalho, TheEndAsksTheRecordingFirstAndDoesNotWaitForThePagesWork) {
  if (!test::RtspServer::available()) GTEST_SKIP() << "no RTSP peer in this build";
  const auto video = test::FerramentasDeVideo::do_sistema();
  if (!video) GTEST_SKIP() << "no ffmpeg on this system";
  const fs::path& ffmpeg = video->ffmpeg;
  test::RtspServer camera({.path = "/stream1", .auth = "digest", .user = "adm", .password = "segredo", .pattern = "snow"});
  ASSERT_TRUE(camera.started()) << camera.error();

  // A video whose light copy takes minutes: a short clip repeated without encoding it again.
  test::TempDir midia;
  ASSERT_TRUE(rodar(ffmpeg, {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=3", "-c:v",
                              "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", (midia / "clipe.mp4").string()}));
  ASSERT_TRUE(rodar(ffmpeg, {"-v", "error", "-stream_loop", "60", "-i", (midia / "clipe.mp4").string(), "-c", "copy",
                              (midia / "longo.mp4").string()}));
  // The largest picture the image module takes: 8192 x 8192.
  ASSERT_TRUE(rodar(ffmpeg, {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=8192x8192", "-frames:v", "1",
                              (midia / "grande.png").string()}));

  // The storage service and the companion service take the request and never answer.
  const std::string host = "balde" + std::string(build::kUploadStorageSuffix);
  test::HttpServer armazenamento([&] {
    test::HttpServer::Options o;
    o.tls = true;
    o.extra_names = {host};
    o.keep_bodies = false;
    return o;
  }());
  test::HttpServer companheiro;
  for (auto* s : {&armazenamento, &companheiro})
    s->fallback([](const test::SeenRequest&) {
      test::Reply r = test::Reply::ok("");
      r.delay = 600s;
      return r;
    });

  for (Fim fim : {Fim::Sigterm, Fim::Sair}) {
    SCOPED_TRACE(fim == Fim::Sigterm ? "SIGTERM" : "the tray's quit");
    test::TempDir casa;
    const AppPaths paths = AppPaths::under(casa.path(), config::kIdentifier);
    fs::create_directories(paths.roaming);
    fs::copy_file(midia / "grande.png", paths.roaming / "grande.png");
    test::write_file(casa / "token", "segredo-da-ponte");
    const size_t armazenamento_antes = armazenamento.request_count();
    const size_t companheiro_antes = companheiro.request_count();

    platform::Command cmd;
    cmd.program = ZEVA_PROGRAMA_COM_TRABALHO;
    cmd.args = {"pasta=" + casa.path().string(),
                "camera=" + camera.url("adm", "segredo"),
                "imagem=" + (paths.roaming / "grande.png").string(),
                "imagens=1",
                "copia=" + (midia / "longo.mp4").string(),
                "envio=" + std::to_string(armazenamento.port()) + ":" + armazenamento.ca_file(),
                "ponte=1"};
    cmd.env = {{"ZEVA_LOCAL_API_PORT", std::to_string(companheiro.port())},
               {"ZEVA_LOCAL_TOKEN_PATH", (casa / "token").string()}};
    cmd.in = platform::Stdio::Pipe;
    cmd.out = platform::Stdio::Pipe;
    auto programa = platform::spawn(cmd);
    ASSERT_TRUE(programa) << programa.error();
    UniqueFd entrada = programa->take_stdin();
    UniqueFd saida = programa->take_stdout();
    std::string visto;
    ASSERT_TRUE(ler_ate(saida.get(), "pronto\n", visto)) << visto;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(visto, m, std::regex("gravacao (.*)\n"))) << visto;
    const fs::path gravacao = m[1].str();
    // Both services hold a request of the page.
    ASSERT_TRUE(test::wait_until([&] {
      return armazenamento.request_count() > armazenamento_antes && companheiro.request_count() > companheiro_antes;
    }, 60s));

    const auto inicio = Steady::now();
    if (fim == Fim::Sigterm) {
      ASSERT_TRUE(programa->send_signal(SIGTERM));
    } else {
      ASSERT_TRUE(write_all(entrada.get(), std::string("sair\n")));
    }
    auto fim_do_programa = programa->wait_for(120s);
    ASSERT_TRUE(fim_do_programa) << fim_do_programa.error();
    ASSERT_TRUE(*fim_do_programa) << "the program did not end";
    const auto levou = Steady::now() - inicio;
    EXPECT_TRUE((*fim_do_programa)->success()) << (*fim_do_programa)->text();
    EXPECT_LT(levou, kFimNoMaximo) << "the end waited for the page's work";

    // The segment that ffmpeg was writing is whole.
    const std::string sondado = test::ler_ultimo_segmento(video->ffprobe, gravacao);
    EXPECT_TRUE(test::toca_ate_o_fim(sondado)) << sondado << " in " << test::arquivos_da_pasta(gravacao);

    // Nothing of the unfinished copy is left, and no child of the program runs on.
    std::vector<std::string> parciais;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paths.local / "copia-leve", ec))
      if (e.path().filename().string().find(".parcial-") != std::string::npos) parciais.push_back(e.path().filename());
    EXPECT_TRUE(parciais.empty()) << parciais.front();
    EXPECT_TRUE(test::wait_until([&] { return processos_na_pasta(casa.path()).empty() && processos_na_pasta(midia.path()).empty(); }))
        << processos_na_pasta(casa.path()).size() + processos_na_pasta(midia.path()).size() << " left";
    // The end said what it left behind.
    EXPECT_NE(test::read_file(paths.logs / (std::string(config::kProductName) + ".log")).find("[ZEVA Desktop] ending without waiting for"), std::string::npos);
  }
}

}  // namespace
}  // namespace zeva
