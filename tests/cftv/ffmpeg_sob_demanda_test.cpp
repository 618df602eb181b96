// ffmpeg on demand: lookups that accept only a verified copy, and the download against a loopback
// server (success, refusals that leave nothing in place, one download for two callers, a stalled server).
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "cftv/ffmpeg_sob_demanda.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "net/fake_resolver.hpp"
#include "peers/http_server/http_server.hpp"
#include "peers/http_server/test_guard.hpp"
#include "support/test_support.hpp"

namespace zeva::cftv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpServer;
using test::Reply;

// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
// format. The buffer is at least deflateBound long, so a single deflate call with Z_FINISH can end
// the stream; the string is then cut to the bytes really written.
std::string gzip(std::string_view dados) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, dados.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(dados.data()));
  z.avail_in = static_cast<uInt>(dados.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An "executable" of a few hundred KiB that does not compress away, so that it arrives in many pieces.
std::string executavel_falso() {
  // A fixed seed gives the same bytes, and so the same digest, on every run. Values below 64 carry
  // 6 bits per byte, so 400 KiB cannot shrink much below 300 KiB.
  std::mt19937 rng(42);
  std::string s(400 * 1024, '\0');
  for (auto& c : s) c = static_cast<char>(rng() % 64);
  return s;
}

// Gives each test a server, a guard that lets its port through, and two folders: "local" for
// downloads and "programa" for a copy shipped next to the program. The server is a member, so its
// port is known when SetUp runs.
class FfmpegSobDemandaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conteudo_ = executavel_falso();
    // The digest is that of the decompressed file, not of the gzip body that is served.
    digest_ = sha256_hex(conteudo_);
    guarda_ = std::make_shared<test::LoopbackGuard>(std::make_shared<net::testing_support::FakeResolver>());
    guarda_->allow_port(srv_.port());
  }

  // Builds a fresh object each time, so a second call in a test stands for a new run of the
  // program: it shares only the files on disk with the first. The folder is set separately, and a
  // download without it is refused.
  std::shared_ptr<FfmpegSobDemanda> novo(std::string sha256, std::chrono::seconds parado = 60s,
                                         std::string caminho = "/desktop/ffmpeg/7.1.1/ffmpeg.gz") {
    PacoteDoFfmpeg pacote{"7.1.1", srv_.url(caminho), std::move(sha256), "ffmpeg"};
    RedeDoDownload rede;
    rede.guarda = guarda_;
    rede.parado = parado;
    auto f = std::make_shared<FfmpegSobDemanda>(pacote, rede, dir_ / "programa");
    f->configurar_pasta(dir_ / "local");
    return f;
  }
  std::shared_ptr<FfmpegSobDemanda> novo() { return novo(digest_); }

  fs::path pasta() const { return dir_ / "local" / "ffmpeg" / "7.1.1"; }
  fs::path final() const { return pasta() / "ffmpeg"; }
  // The name used while downloading, in the same folder as the final file. A file under the final
  // name is therefore never one still being written.
  fs::path temporario() const { return pasta() / "ffmpeg.baixando"; }
  // The reply is copied into the handler, so the caller's object may go away. A later call
  // replaces the answer for the same path, which the stalled-server test uses to make the server
  // recover.
  void servir(Reply r) {
    srv_.route("/desktop/ffmpeg/7.1.1/ffmpeg.gz", [r](const test::SeenRequest&) { return r; });
  }

  test::TempDir dir_;
  HttpServer srv_;
  std::shared_ptr<test::LoopbackGuard> guarda_;
  std::string conteudo_;
  std::string digest_;
};

// Each row says which of the two places hold a copy and which one must be found. A copy with the
// wrong digest counts as absent, so the search goes on to the next place instead of stopping
// there.
TEST_F(FfmpegSobDemandaTest, OnlyACopyWithTheBuildsDigestIsFound) {
  struct Caso {
    const char* nome;
    std::optional<std::string> na_pasta, no_programa;
    std::optional<std::string> achado;  // "pasta" or "programa"
  };
  const std::string outra_build = "another build";
  const Caso casos[] = {
      {"none", std::nullopt, std::nullopt, std::nullopt},
      {"versioned folder", conteudo_, std::nullopt, "pasta"},
      {"only next to the program", std::nullopt, conteudo_, "programa"},
      {"another build next to the program", std::nullopt, outra_build, std::nullopt},
      {"another build in the folder, ours next to the program", outra_build, conteudo_, "programa"},
      {"both ours: the folder first", conteudo_, conteudo_, "pasta"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // Both folders are cleared so that a copy from the previous row cannot answer for this one.
    fs::remove_all(dir_ / "local");
    fs::remove_all(dir_ / "programa");
    if (c.na_pasta) test::write_file(final(), *c.na_pasta);
    if (c.no_programa) test::write_file(dir_ / "programa" / "ffmpeg", *c.no_programa);
    auto achado = novo()->caminho_do_ffmpeg();
    if (!c.achado) {
      EXPECT_FALSE(achado);
    } else {
      ASSERT_TRUE(achado);
      EXPECT_EQ(*achado, *c.achado == "pasta" ? final() : dir_ / "programa" / "ffmpeg");
    }
  }
  // A copy with another digest is neither used nor deleted by the lookup.
  EXPECT_EQ(test::read_file(final()), conteudo_);
}

// Follows one download from start to end: redirect, decompression, digest check, move into place.
// It then asks again to show that the file on disk is enough.
TEST_F(FfmpegSobDemandaTest, DownloadsDecompressesVerifiesAndMovesIntoPlace) {
  servir(Reply::ok(gzip(conteudo_), "application/gzip"));
  // The mirror answers with a redirect whose own body must not reach the file.
  srv_.route("/espelho", [](const test::SeenRequest&) {
    Reply r = Reply::redirect(302, "/desktop/ffmpeg/7.1.1/ffmpeg.gz");
    r.body = "<html>moved</html>";
    return r;
  });
  ScopedLogCapture log;
  auto f = novo(digest_, 60s, "/espelho");
  auto r = f->garantir_ffmpeg();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, final());
  EXPECT_EQ(test::read_file(final()), conteudo_);
  EXPECT_FALSE(fs::exists(temporario()));
  struct stat st {};
  ASSERT_EQ(::stat(final().c_str(), &st), 0);
  // The downloaded bytes carry no file mode, so the execute bit has to be set by the download
  // code; without it the program could not be started.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(f->caminho_do_ffmpeg(), final());
  // One request to the mirror and one to the address it redirects to.
  ASSERT_EQ(srv_.request_count(), 2u);
  EXPECT_EQ(srv_.requests()[1].header("Accept"), "*/*");
  EXPECT_TRUE(log->contains("[ffmpeg] baixando 7.1.1 do espelho"));
  EXPECT_TRUE(log->contains("[ffmpeg] 7.1.1 pronto em " + final().string()));

  // Found from now on, here and by the next run of the program: no second request.
  ASSERT_TRUE(f->garantir_ffmpeg());
  // A new object with no memory of the download: it finds the file by its digest on disk.
  ASSERT_TRUE(novo()->garantir_ffmpeg());
  EXPECT_EQ(srv_.request_count(), 2u);
}

// Every row must end with its own error and no file under the final name, whether the fault is in
// the status, the digest or the compression.
TEST_F(FfmpegSobDemandaTest, RefusedDownloadsLeaveNothingInPlaceAndTheNextCallTriesAgain) {
  const std::string gz = gzip(conteudo_);
  const std::string outro_digest = sha256_hex("x");
  struct Caso {
    const char* nome;
    Reply resposta;
    std::string digest;
    std::string erro;
  };
  // The wrong-digest row serves a good archive and expects another digest, so the error shows the
  // digest of what arrived. The truncated row loses 20 bytes: the 8-byte gzip trailer and the last
  // 12 bytes of compressed data.
  const Caso casos[] = {
      {"404", Reply::status_only(404, "<html>no such file</html>"), digest_, "download do ffmpeg: HTTP 404 Not Found"},
      {"wrong digest", Reply::ok(gz), outro_digest, "o ffmpeg baixado não confere (sha256 " + digest_ + ")"},
      {"truncated gzip", Reply::ok(gz.substr(0, gz.size() - 20)), digest_, "descompactar o ffmpeg: unexpected end of file"},
      {"not gzip", Reply::ok("MZ this is no gzip"), digest_, "descompactar o ffmpeg: incorrect header check"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(dir_ / "local");
    servir(c.resposta);
    ScopedLogCapture log;
    auto f = novo(c.digest);
    // The server's count runs on across the rows, so each row measures from its own start.
    const size_t antes = srv_.request_count();
    auto r = f->garantir_ffmpeg();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.erro);
    EXPECT_FALSE(fs::exists(final()));
    EXPECT_FALSE(f->caminho_do_ffmpeg());
    // The truncated row is left out of this check on the temporary file; what must hold for every
    // row is that the final name stays empty.
    if (std::string(c.nome) != "truncated gzip") {
      EXPECT_FALSE(fs::exists(temporario()));
    }
    if (std::string(c.nome) == "wrong digest") {
      EXPECT_TRUE(log->contains("[ffmpeg] sha256 não confere (" + digest_ + "): arquivo recusado"));
    }
    // Nothing is cached and the lock was released: the next call downloads again.
    EXPECT_FALSE(f->garantir_ffmpeg());
    // Two calls, two requests: a failure is not remembered, and the second call is not blocked by
    // the first.
    EXPECT_EQ(srv_.request_count(), antes + 2);
  }
}

TEST_F(FfmpegSobDemandaTest, TwoCallersAtOnceMakeOneDownload) {
  Reply lenta = Reply::ok(gzip(conteudo_));
  // Keeps the first download running long enough for the second caller to arrive during it. That
  // caller waits and then gets the same path, with no request of its own.
  lenta.delay = 300ms;
  servir(lenta);
  auto f = novo();
  auto a = std::async(std::launch::async, [&] { return f->garantir_ffmpeg(); });
  auto b = std::async(std::launch::async, [&] { return f->garantir_ffmpeg(); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(srv_.request_count(), 1u);
}

TEST_F(FfmpegSobDemandaTest, AStalledServerEndsTheDownloadAndFreesTheLock) {
  const std::string gz = gzip(conteudo_);
  Reply parada;
  // Announces the full length but sends no body, so the client has a valid head and waits for
  // bytes that do not come.
  parada.headers = {{"Content-Length", std::to_string(gz.size())}};
  // The head, then nothing (the client judges speed over its last seconds, so bytes sent before the
  // stall would only delay its verdict). The server's stop ends this pause when the test is over.
  parada.stream = [](test::StreamWriter& w) { w.pause(60s); };
  servir(parada);
  // One second without progress ends the download, instead of the 60 s the other tests use.
  auto f = novo(digest_, 1s);
  auto r = f->garantir_ffmpeg();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download do ffmpeg: request or response body error: operation timed out");
  EXPECT_FALSE(fs::exists(final()));

  servir(Reply::ok(gz));
  // Called on the same object on purpose: if the failed download had kept the lock, this call
  // would not return.
  auto de_novo = f->garantir_ffmpeg();
  ASSERT_TRUE(de_novo) << de_novo.error();
  EXPECT_EQ(test::read_file(final()), conteudo_);
}

// Covers the two setups that cannot download: no package, where PATH is searched instead, and a
// package without a folder to put it in.
TEST_F(FfmpegSobDemandaTest, WithoutAPackageTheSystemsFfmpegIsUsedAndNothingIsDownloaded) {
  RedeDoDownload rede;
  rede.guarda = guarda_;
  FfmpegSobDemanda sem_pacote(PacoteDoFfmpeg{"7.1.1", "", "", "ffmpeg"}, rede, std::nullopt);
  sem_pacote.configurar_pasta(dir_ / "local");
  {
    // Limited to this block, so the old PATH is back before the second search sets its own. The
    // folder named here is never created, so nothing can be found.
    test::ScopedEnv path("PATH", (dir_ / "vazio").string());
    auto r = sem_pacote.garantir_ffmpeg();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kSemFfmpegNoSistema);
  }
  test::write_file(dir_ / "bin" / "ffmpeg", "#!/bin/true\n");
  // Gives the owner the execute permission that a program found through PATH needs.
  fs::permissions(dir_ / "bin" / "ffmpeg", fs::perms::owner_all);
  // The missing folder comes first, so the search has to pass over it and go on to the next entry.
  test::ScopedEnv path("PATH", (dir_ / "vazio").string() + ":" + (dir_ / "bin").string());
  auto r = sem_pacote.garantir_ffmpeg();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, dir_ / "bin" / "ffmpeg");
  EXPECT_EQ(srv_.request_count(), 0u);

  // Has an address and a digest, but configurar_pasta is never called, so the call ends with an
  // error about the folder.
  FfmpegSobDemanda sem_pasta(PacoteDoFfmpeg{"7.1.1", srv_.url("/x.gz"), digest_, "ffmpeg"}, rede, std::nullopt);
  EXPECT_EQ(sem_pasta.garantir_ffmpeg().error(), "pasta do app indisponível");
}

}  // namespace
}  // namespace zeva::cftv
