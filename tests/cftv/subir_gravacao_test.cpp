// Uploads of the camera agent's files through the command path, against a loopback TLS server named
// as the storage service (the test's resolver points the name at 127.0.0.1): the bytes and headers of
// the PUT, the status answered as it came (a redirect not followed), the recording deleted only after
// a 2xx, the refusals before any file is read, and the time limit.
#include <gtest/gtest.h>

#include "app_de_cameras.hpp"
#include "cftv/subir_gravacao.hpp"
#include "net/fake_resolver.hpp"
#include "peers/http_server/http_server.hpp"
#include "peers/http_server/test_guard.hpp"

namespace zeva::cftv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpServer;
using test::Reply;
using test::SeenRequest;

// Both hosts end in the build's storage suffix, so kInterno passes a check on the name. What sets
// it apart is the address it resolves to, which the refusal test relies on.
const std::string kHostDaGravacao = "balde" + std::string(build::kUploadStorageSuffix);
const std::string kInterno = "interno" + std::string(build::kUploadStorageSuffix);
const std::string kSegmento = "1734567890-000000003.mp4";

// Fills n bytes with a pattern that shifts as it goes, so a block lost, repeated or sent out of
// order changes the body. The term i * 13 alone repeats after 256 bytes; adding i / 1021 breaks
// that. Byte 253 is 217, while byte 1021, exactly 768 later, is 218 instead of 217 again.
std::string conteudo_da_gravacao(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 1021) & 0xff);
  return s;
}

class SubirGravacao : public ::testing::Test {
 protected:
  // The members below are already constructed when this body runs, so the server's port and CA
  // file are known here. The network settings are filled in before the app is built from them.
  SubirGravacao() {
    resolver_->answer(kHostDaGravacao, {"127.0.0.1"});
    resolver_->answer(kInterno, {"10.0.0.5"});
    guarda_->allow_port(srv_.port());
    rede_->guarda = guarda_;
    rede_->ca_file = srv_.ca_file();
    // Well under the 3 s delay that the time-limit test gives the server, and it keeps that test
    // short.
    rede_->tempo_hls = 500ms;
    AmbienteDoCftv a;
    // The app gets the same object that rede_ points to, not a copy. A test can therefore change a
    // limit after the app is built, as the last test does with tempo_gravacao.
    a.subida = rede_;
    app_.emplace(teste::ffmpeg_em("/nao/existe/ffmpeg"), std::move(a));
  }

  // The query stands in for a signed address; the first test checks that it reaches the server
  // unchanged.
  std::string url(const std::string& caminho, const std::string& host = kHostDaGravacao) const {
    return "https://" + host + ":" + std::to_string(srv_.port()) + caminho + "?X-Assinatura=segredo123";
  }
  // The cam-5 folder here and in hls() has to match the cameraId 5 that subir() sends, or the
  // command would look for its file elsewhere.
  fs::path nuvem(const std::string& nome) const { return app_->paths().roaming / "cftv-nuvem" / "cam-5" / nome; }
  fs::path hls(const std::string& nome) const { return app_->paths().roaming / "cftv-hls" / "cam-5" / nome; }
  shell::IpcAnswer subir(const std::string& comando, const std::string& endereco, const std::string& arquivo) {
    return app_->chamar(comando, {{"url", endereco}, {"cameraId", 5}, {"arquivo", arquivo}});
  }

  HttpServer srv_{[] {
    HttpServer::Options o;
    o.tls = true;
    o.extra_names = {kHostDaGravacao};
    return o;
  }()};
  std::shared_ptr<net::testing_support::FakeResolver> resolver_ = std::make_shared<net::testing_support::FakeResolver>();
  std::shared_ptr<test::LoopbackGuard> guarda_ = std::make_shared<test::LoopbackGuard>(resolver_);
  std::shared_ptr<RedeDeSubida> rede_ = std::make_shared<RedeDeSubida>();
  // Optional because the app can be built only once the constructor has filled rede_. Declared
  // last, it is also destroyed first, while the server and the guard still exist.
  std::optional<teste::AppDeCameras> app_;
};

TEST_F(SubirGravacao, AnAcceptedRecordingIsDeletedAndARefusedOrRedirectedOneIsKept) {
  // The odd 17 bytes keep the size, 3145745, from being a multiple of any even block size, so the
  // last piece read is a partial one.
  const std::string bytes = conteudo_da_gravacao(3 * 1024 * 1024 + 17);
  srv_.route("/ok", [](const SeenRequest&) { return Reply::status_only(200); });
  srv_.route("/negado", [](const SeenRequest&) { return Reply::status_only(403, "<Error>AccessDenied</Error>"); });
  srv_.route("/outro", [](const SeenRequest&) { return Reply::redirect(307, "/ok"); });
  struct Caso {
    std::string caminho;
    int status;
    bool apagado;
  };
  // The file is written again in each round, so a round does not depend on what the one before
  // left. The accepted upload comes last, and it is the one expected to remove the file.
  for (const Caso& c : {Caso{"/negado", 403, false}, Caso{"/outro", 307, false}, Caso{"/ok", 200, true}}) {
    SCOPED_TRACE(c.caminho);
    test::write_file(nuvem(kSegmento), bytes);
    auto r = subir("cftv_pc_subir_gravacao", url(c.caminho), kSegmento);
    ASSERT_FALSE(r.is_error()) << r.error;
    // A 403 or a 307 is an answer, not a command error: the page gets the number and decides what
    // to do with it.
    EXPECT_EQ(r.json, c.status);
    EXPECT_EQ(fs::exists(nuvem(kSegmento)), !c.apagado);
  }
  const auto pedidos = srv_.requests();
  // A followed 307 would show here as a fourth request, to /ok.
  ASSERT_EQ(pedidos.size(), 3u) << "the redirect is not followed";
  for (const auto& p : pedidos) {
    EXPECT_EQ(p.method, "PUT");
    EXPECT_TRUE(p.tls);
    EXPECT_EQ(p.header("content-type"), "video/mp4");
    EXPECT_EQ(p.header("content-length"), std::to_string(bytes.size()));
    EXPECT_FALSE(p.header("expect")) << "no 100-continue round trip";
    EXPECT_FALSE(p.header("transfer-encoding"));
    // Compared inside EXPECT_TRUE so that a mismatch prints the target and not two bodies of 3
    // MiB.
    EXPECT_TRUE(p.body == bytes) << p.target;
  }
  EXPECT_EQ(pedidos[0].target, "/negado?X-Assinatura=segredo123");
  EXPECT_EQ(guarda_->checked().size(), 3u) << "one check per upload: the request reuses its addresses";
}

TEST_F(SubirGravacao, HlsFilesGoWithTheirTypeAndStayInPlace) {
  srv_.fallback([](const SeenRequest&) { return Reply::status_only(200); });
  test::write_file(hls("index.m3u8"), "#EXTM3U\n");
  // Four transport stream packets' worth of bytes, 752 in all; 'G' is 0x47, the sync byte that
  // starts such a packet.
  test::write_file(hls("seg12.ts"), std::string(188 * 4, 'G'));
  EXPECT_EQ(subir("cftv_pc_subir", url("/index.m3u8"), "index.m3u8").json, 200);
  EXPECT_EQ(subir("cftv_pc_subir", url("/seg12.ts"), "seg12.ts").json, 200);
  // The same 200 that deletes a recording leaves these files alone: deletion belongs to
  // cftv_pc_subir_gravacao, not to cftv_pc_subir.
  EXPECT_TRUE(fs::exists(hls("index.m3u8")));
  EXPECT_TRUE(fs::exists(hls("seg12.ts")));
  const auto pedidos = srv_.requests();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[0].header("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(pedidos[0].body, "#EXTM3U\n");
  EXPECT_EQ(pedidos[1].header("content-type"), "video/mp2t");
}

TEST_F(SubirGravacao, RefusalsComeBeforeTheFileIsReadAndNothingIsSent) {
  // Both files exist under their valid names, so a refusal of a bad name or address cannot be
  // mistaken for a missing file.
  test::write_file(nuvem(kSegmento), "gravado");
  test::write_file(hls("seg1.ts"), "ts");
  struct Caso {
    std::string comando, endereco, arquivo, erro;
  };
  // The first four cases fail on the name. There "seg1.ts" exists and suits the HLS command, but
  // the recording command refuses it, and "../cam-6/" would leave the camera's folder. The next
  // three fail on the address: plain http, a foreign host, no URL at all. Then comes a host whose
  // resolved address is internal, and last a well-formed recording name with no file behind it.
  const Caso casos[] = {
      {"cftv_pc_subir", url("/x"), "index.m3u", "arquivo inválido"},
      {"cftv_pc_subir", url("/x"), "seg.ts", "arquivo inválido"},
      {"cftv_pc_subir_gravacao", url("/x"), "../cam-6/" + kSegmento, "arquivo inválido"},
      {"cftv_pc_subir_gravacao", url("/x"), "seg1.ts", "arquivo inválido"},
      {"cftv_pc_subir_gravacao", "http://" + kHostDaGravacao + "/x", kSegmento, "destino de subida recusado"},
      {"cftv_pc_subir_gravacao", "https://exemplo.com.br/x", kSegmento, "destino de subida recusado"},
      {"cftv_pc_subir_gravacao", "not a url", kSegmento, "destino de subida recusado"},
      {"cftv_pc_subir_gravacao", url("/x", kInterno), kSegmento,
       "host '" + kInterno + "' resolve para endereco interno (10.0.0.5) — nao permitido"},
      {"cftv_pc_subir_gravacao", url("/x"), "1734567890-000000009.mp4",
       "arquivo sumiu: No such file or directory (os error 2)"},
  };
  for (const auto& c : casos) {
    auto r = subir(c.comando, c.endereco, c.arquivo);
    ASSERT_TRUE(r.is_error()) << c.endereco << " " << c.arquivo;
    EXPECT_EQ(r.error, c.erro);
  }
  // The id is sent as the text "5", which is not converted to a number. The check covers the start
  // of the message, up to where the reason begins.
  auto r = app_->chamar("cftv_pc_subir_gravacao", {{"url", url("/x")}, {"cameraId", "5"}, {"arquivo", kSegmento}});
  EXPECT_EQ(r.error.rfind("invalid args `cameraId` for command `cftv_pc_subir_gravacao`: ", 0), 0u) << r.error;
  // Checked after all the cases, so it also covers the missing file: no request is started before
  // the file is known to be there.
  EXPECT_EQ(srv_.request_count(), 0u);
  EXPECT_TRUE(fs::exists(nuvem(kSegmento)));
}

TEST_F(SubirGravacao, AServerSlowerThanTheTimeLimitFailsTheUploadAndKeepsTheFile) {
  srv_.fallback([](const SeenRequest&) {
    Reply r = Reply::status_only(200);
    r.delay = 3s;
    return r;
  });
  test::write_file(hls("seg3.ts"), "ts");
  auto r = subir("cftv_pc_subir", url("/seg3.ts"), "seg3.ts");
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error.rfind("subida falhou: ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("operation timed out"), std::string::npos) << r.error;
  EXPECT_TRUE(fs::exists(hls("seg3.ts")));

  // Recordings have a time limit of their own, apart from tempo_hls. Setting it here works because
  // the app reads it from the shared object.
  rede_->tempo_gravacao = 500ms;
  test::write_file(nuvem(kSegmento), "gravado");
  r = subir("cftv_pc_subir_gravacao", url("/x"), kSegmento);
  EXPECT_NE(r.error.find("operation timed out"), std::string::npos) << r.error;
  EXPECT_TRUE(fs::exists(nuvem(kSegmento)));
}

}  // namespace
}  // namespace zeva::cftv
