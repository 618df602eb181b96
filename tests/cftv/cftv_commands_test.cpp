// The camera commands through the real command path, the page being the headless runtime: the live
// stream on the fake ffmpeg (bytes in order on the page's channel, one stream per camera, the stop),
// the stop command's refusals, and the two commands that prepare ffmpeg, against a loopback server.
#include <gtest/gtest.h>

#include <zlib.h>

#include "app_de_cameras.hpp"
#include "core/hash.hpp"
#include "fake_ffmpeg/fake_ffmpeg.hpp"
#include "net/fake_resolver.hpp"
#include "peers/http_server/http_server.hpp"
#include "peers/http_server/test_guard.hpp"

namespace zeva::cftv {
namespace {

using namespace std::chrono_literals;
using teste::AppDeCameras;

Json alvo_json(int64_t camera, std::string host = "192.168.0.20") {
  return {{"cameraId", camera}, {"host", std::move(host)}, {"porta", 554}, {"caminho", "/stream1"},
          {"usuario", "admin"}, {"senha", "a:b@c"}};
}

std::string canal(uint32_t n) { return "__CHANNEL__:" + std::to_string(n); }

TEST(ComandosDeCamera, TheLiveStreamReachesThePageInOrderUntilItIsStopped) {
  test::FakeFfmpeg ff;
  ff.behave({"stdout=300000 hang"});
  AppDeCameras app(teste::ffmpeg_em(ff.path()));

  auto r = app.chamar("cftv_pc_ao_vivo", {{"alvo", alvo_json(7)}, {"canal", canal(3)}});
  ASSERT_FALSE(r.is_error()) << r.error;
  EXPECT_TRUE(r.json.is_null());
  ASSERT_TRUE(test::wait_until([&] { return app.bytes(3).size() == 300000; })) << app.bytes(3).size();
  const std::string bytes = app.bytes(3);
  for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(bytes[i]), i % 251) << i;
  for (const auto& m : app.mensagens(3)) {
    EXPECT_FALSE(m.empty());
    EXPECT_LE(m.size(), 65536u);
  }
  // The password reaches ffmpeg percent-encoded inside the address, and only there.
  ASSERT_EQ(ff.run_count(), 1u);
  EXPECT_EQ(ff.runs()[0].args[6], "rtsp://admin:a%3Ab%40c@192.168.0.20:554/stream1");

  auto parar = app.chamar("cftv_pc_parar", {{"cameraId", 7}, {"tipo", "vivo"}});
  ASSERT_FALSE(parar.is_error()) << parar.error;
  bool algo_depois = false;
  EXPECT_TRUE(test::wait_until([&] { return app.terminou(3, &algo_depois); }));
  EXPECT_FALSE(algo_depois);
  EXPECT_TRUE(test::wait_until([&] { return !test::process_running(ff.runs()[0].pid); }));
  EXPECT_TRUE(processos_das_cameras(app.estado()).empty());
}

TEST(ComandosDeCamera, ASecondLiveStreamOfTheSameCameraReplacesTheFirst) {
  test::FakeFfmpeg ff;
  ff.behave({"fmp4 hang"});
  AppDeCameras app(teste::ffmpeg_em(ff.path()));
  ASSERT_FALSE(app.chamar("cftv_pc_ao_vivo", {{"alvo", alvo_json(7)}, {"canal", canal(1)}}).is_error());
  ASSERT_TRUE(ff.wait_runs(1));
  ASSERT_FALSE(app.chamar("cftv_pc_ao_vivo", {{"alvo", alvo_json(7)}, {"canal", canal(2)}}).is_error());
  ASSERT_FALSE(app.chamar("cftv_pc_ao_vivo", {{"alvo", alvo_json(8)}, {"canal", canal(4)}}).is_error());
  ASSERT_TRUE(ff.wait_runs(3));

  EXPECT_TRUE(test::wait_until([&] { return app.terminou(1); })) << "the replaced stream's channel stays open";
  EXPECT_TRUE(test::wait_until([&] { return !test::process_running(ff.runs()[0].pid); }));
  EXPECT_FALSE(app.terminou(2));
  const auto vivos = processos_das_cameras(app.estado());
  ASSERT_EQ(vivos.size(), 2u);
  EXPECT_TRUE(test::process_running(ff.runs()[1].pid));
  EXPECT_TRUE(test::wait_until([&] { return app.bytes(2).substr(4, 4) == "ftyp"; }));
}

TEST(ComandosDeCamera, RefusalsComeBeforeAnyChild) {
  test::FakeFfmpeg ff;
  ff.behave({"hang"});
  AppDeCameras app(teste::ffmpeg_em(ff.path()));
  struct Caso {
    std::string comando;
    Json args;
    std::string erro;
  };
  const Caso casos[] = {
      {"cftv_pc_ao_vivo", {{"canal", canal(1)}},
       "invalid args `alvo` for command `cftv_pc_ao_vivo`: command cftv_pc_ao_vivo missing required key alvo"},
      {"cftv_pc_ao_vivo", {{"alvo", alvo_json(1, "127.0.0.1")}, {"canal", canal(1)}},
       "o gravador precisa de um IP da rede da loja (ex.: 192.168.0.20)"},
      {"cftv_pc_ao_vivo", {{"alvo", alvo_json(1)}},
       "invalid args `canal` for command `cftv_pc_ao_vivo`: command cftv_pc_ao_vivo missing required key canal"},
      {"cftv_pc_parar", {{"cameraId", 1}, {"tipo", "VIVO"}}, "tipo inválido"},
      {"cftv_pc_parar", {{"cameraId", "1"}, {"tipo", "vivo"}},
       "invalid args `cameraId` for command `cftv_pc_parar`: invalid type: string \"1\", expected i64"},
  };
  for (const auto& c : casos) {
    auto r = app.chamar(c.comando, c.args);
    ASSERT_TRUE(r.is_error()) << c.args.dump();
    EXPECT_EQ(r.error, c.erro);
  }
  EXPECT_EQ(ff.run_count(), 0u);
  // A camera that runs nothing: stopping it is no error.
  EXPECT_TRUE(app.chamar("cftv_pc_parar", {{"cameraId", 1}, {"tipo", "gravar"}}).json.is_null());

  AppDeCameras sem_ffmpeg(teste::ffmpeg_em("/nao/existe/ffmpeg"));
  EXPECT_EQ(sem_ffmpeg.chamar("cftv_pc_ao_vivo", {{"alvo", alvo_json(1)}, {"canal", canal(1)}}).error, "gravador_nao_preparado");
}

std::string gzip_de(std::string_view dados) {
  std::string out(compressBound(dados.size()) + 64, '\0');
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(dados.data()));
  z.avail_in = static_cast<uInt>(dados.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(ComandosDeCamera, PreparingFfmpegAnswersAtOnceOrAfterTheDownloadWithOneEventPerCall) {
  test::HttpServer srv;
  const std::string executavel = "fake executable";
  std::atomic<bool> achar{false};
  srv.route("/ffmpeg.gz", [&](const test::SeenRequest&) {
    return achar ? test::Reply::ok(gzip_de(executavel)) : test::Reply::status_only(404);
  });
  auto guarda = std::make_shared<test::LoopbackGuard>(std::make_shared<net::testing_support::FakeResolver>());
  guarda->allow_port(srv.port());
  test::TempDir local;
  RedeDoDownload rede;
  rede.guarda = guarda;
  auto ffmpeg = std::make_shared<FfmpegSobDemanda>(PacoteDoFfmpeg{"7.1.1", srv.url("/ffmpeg.gz"), sha256_hex(executavel), "ffmpeg"},
                                                   rede, std::nullopt);
  ffmpeg->configurar_pasta(local.path());
  AppDeCameras app(ffmpeg);
  app.ouvir(std::string(kEventoFfmpeg), 5);

  // Not there and not downloadable: two calls, two events with the error.
  EXPECT_EQ(app.chamar("video_copia_leve_preparar").json, "baixando");
  EXPECT_EQ(app.chamar("video_copia_leve_preparar").json, "baixando");
  ASSERT_TRUE(test::wait_until([&] { return app.eventos(kEventoFfmpeg).size() == 2; }));
  for (const auto& e : app.eventos(kEventoFfmpeg))
    EXPECT_EQ(e, Json({{"pronto", false}, {"erro", "download do ffmpeg: HTTP 404 Not Found"}}));
  EXPECT_EQ(app.chamar("cftv_pc_preparar_gravador").error, "download do ffmpeg: HTTP 404 Not Found");

  achar = true;
  EXPECT_EQ(app.chamar("video_copia_leve_preparar").json, "baixando");
  ASSERT_TRUE(test::wait_until([&] { return app.eventos(kEventoFfmpeg).size() == 3; }));
  EXPECT_EQ(app.eventos(kEventoFfmpeg)[2], Json({{"pronto", true}, {"erro", nullptr}}));
  auto pronto = app.chamar("cftv_pc_preparar_gravador");
  ASSERT_FALSE(pronto.is_error()) << pronto.error;
  EXPECT_TRUE(pronto.json.is_null());
  // Present now: answered at once, and no event follows.
  EXPECT_EQ(app.chamar("video_copia_leve_preparar").json, "pronto");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(app.eventos(kEventoFfmpeg).size(), 3u);
}

}  // namespace
}  // namespace zeva::cftv
