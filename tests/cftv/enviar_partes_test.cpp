// Part uploads through the command path against a loopback TLS server named as the storage service
// (a scripted resolver points the name at 127.0.0.1): every part's bytes, its status and entity tag,
// the answer in finishing order, at most three parts at once, a retried part, a timeout, the stop by
// id, and the refusals that come before the file is opened.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "app_de_video.hpp"
#include "cftv/enviar_partes.hpp"
#include "cftv/video_pesado.hpp"
#include "core/log.hpp"
#include "net/fake_resolver.hpp"
#include "peers/http_server/http_server.hpp"
#include "peers/http_server/test_guard.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::cftv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using teste::AppDeVideo;
using test::HttpServer;
using test::Reply;
using test::SeenRequest;

// The unit for part and file sizes here. It is 64-bit, so 5 * 1024 * kMiB (5 GiB) does not
// overflow.
constexpr uint64_t kMiB = 1024 * 1024;
const std::string kHost = "balde" + std::string(build::kUploadStorageSuffix);

// A patterned file: no two 5 MiB parts hold the same bytes.
std::string conteudo(uint64_t n) {
  // The i / 4099 term is what makes parts differ. i * 7 alone repeats every 256 bytes, and 5 MiB
  // is a multiple of 256, so every part would start the same cycle again. With the term, the cycle
  // shifts by one every 4099 bytes: byte 4099 is (28693 + 1) & 0xff = 22, not 21. A part read from
  // the wrong offset therefore fails the body comparison.
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
  return s;
}

// Joins a TLS server, a scripted resolver, a guard and the app for each test. Members are
// destroyed in reverse order, so the app goes first, while the server and the directory it uses
// still exist.
class EnviarPartes : public ::testing::Test {
 protected:
  // The guard and the network settings are filled in before the app is built with them. The
  // fixture keeps its own pointer to the settings, through which a test can still change a value
  // such as tempo_minimo after this.
  void SetUp() override {
    resolver_->answer(kHost, {"127.0.0.1"});
    guarda_ = std::make_shared<test::LoopbackGuard>(resolver_);
    guarda_->allow_port(srv_.port());
    rede_->guarda = guarda_;
    rede_->ca_file = srv_.ca_file();
    // A short floor for a part's time limit, so that a small part times out within a test. It does
    // not shorten large parts: 5 MiB at 64 KiB per second still gets 80 s.
    rede_->tempo_minimo = 600ms;
    app_.emplace(std::nullopt, rede_);
  }

  // The address of one part on the storage host, with a signature in its query.
  std::string url(const std::string& caminho) const {
    return "https://" + kHost + ":" + std::to_string(srv_.port()) + caminho + "?X-Assinatura=segredo123";
  }
  // Goes through the file dialog because that is what authorises the path; writing the file alone
  // would leave enviar refused. The check is an EXPECT since ASSERT cannot be used in a function
  // that returns a value.
  fs::path escolhido(const std::string& nome, const std::string& bytes) {
    const fs::path p = dir_ / nome;
    test::write_file(p, bytes);
    EXPECT_FALSE(app_->escolher(p).is_error());
    return p;
  }
  // Blocks until the upload has ended, so a test that must act during the upload runs it on
  // another thread. The answer holds either one entry per part or an error for the whole call.
  shell::IpcAnswer enviar(const fs::path& arquivo, Json urls, uint64_t parte = 5 * kMiB, std::string id = "envio-1") {
    return app_->chamar("arquivo_enviar_partes",
                        {{"envio", id}, {"caminho", arquivo.string()}, {"parteBytes", parte}, {"urls", std::move(urls)}});
  }
  Json parte(uint32_t n, const std::string& caminho) const { return {{"numero", n}, {"url", url(caminho)}}; }
  // Counts by path without the query, so the signature that url() adds does not matter. Retries of
  // the same part add to the count.
  size_t pedidos_em(const std::string& caminho) const {
    size_t n = 0;
    for (const auto& r : srv_.requests()) n += r.path() == caminho;
    return n;
  }

  test::TempDir dir_;
  HttpServer srv_{[] {
    HttpServer::Options o;
    o.tls = true;
    o.extra_names = {kHost};
    return o;
  }()};
  std::shared_ptr<net::testing_support::FakeResolver> resolver_ = std::make_shared<net::testing_support::FakeResolver>();
  std::shared_ptr<test::LoopbackGuard> guarda_;
  std::shared_ptr<RedeDasPartes> rede_ = std::make_shared<RedeDasPartes>();
  std::optional<AppDeVideo> app_;
};

// The delays of 500, 250 and 0 ms force the finishing order 3, 2, 1, the reverse of the order
// asked for. The 12 MiB file gives parts of 5, 5 and 2 MiB.
TEST_F(EnviarPartes, EveryPartsBytesGoInItsOwnRequestAndTheAnswerFollowsTheFinishingOrder) {
  const std::string bytes = conteudo(12 * kMiB);
  const fs::path arquivo = escolhido("versao.mp4", bytes);
  srv_.route("/p1", [](const SeenRequest&) {
    Reply r = Reply::ok("");
    r.headers = {{"ETag", "\"9b2cf535f27731c974343645a3985328\""}};
    r.delay = 500ms;
    return r;
  });
  srv_.route("/p2", [](const SeenRequest&) {
    Reply r = Reply::ok("");
    r.headers = {{"ETag", "\"caf\xc3\xa9\""}};  // not visible ASCII: answered empty
    r.delay = 250ms;
    return r;
  });
  // A refusal by the storage is reported as this part's status; it does not fail the call or the
  // other parts.
  srv_.route("/p3", [](const SeenRequest&) { return Reply::status_only(403, "<Error>AccessDenied</Error>"); });

  auto r = enviar(arquivo, {parte(1, "/p1"), parte(2, "/p2"), parte(3, "/p3")});
  ASSERT_FALSE(r.is_error()) << r.error;
  EXPECT_EQ(r.json, Json::parse(R"([{"numero":3,"status":403,"etag":""},{"numero":2,"status":200,"etag":""},
                                    {"numero":1,"status":200,"etag":"\"9b2cf535f27731c974343645a3985328\""}])"));

  const auto pedidos = srv_.requests();
  ASSERT_EQ(pedidos.size(), 3u) << "a 403 is an answer, not retried";
  for (const auto& p : pedidos) {
    // Takes the part number from the digit after "/p", which works only for one-digit numbers.
    // Requests may arrive in any order, so the index in the list cannot stand for the part.
    const uint32_t n = static_cast<uint32_t>(p.path()[2] - '0');
    // Parts count from 1, so part 3 starts at 2 * 5 MiB = 10 MiB and has the 2 MiB that remain of
    // 12.
    const uint64_t inicio = (n - 1) * 5 * kMiB;
    const uint64_t tamanho = n == 3 ? 2 * kMiB : 5 * kMiB;
    EXPECT_EQ(p.method, "PUT");
    EXPECT_TRUE(p.tls);
    EXPECT_EQ(p.target, "/p" + std::to_string(n) + "?X-Assinatura=segredo123");
    EXPECT_EQ(p.header("content-length"), std::to_string(tamanho));
    ASSERT_EQ(p.body.size(), tamanho) << n;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(p.body == bytes.substr(inicio, tamanho)) << "the bytes of part " << n;
  }
  EXPECT_EQ(guarda_->checked().size(), 1u) << "three addresses on one host: one check";
  // A finished upload must leave no job registered under its id.
  EXPECT_TRUE(app_->estado().trabalhos.empty());
}

// Covers three outcomes in one upload: part 1 fails once and then succeeds, part 2 fails every
// time, part 3 runs out of time. The call itself still succeeds, and a part that got no answer has
// status 0 and an empty tag.
TEST_F(EnviarPartes, AResetPartIsRetriedOnceAndATimedOutPartIsNot) {
  // The last part is small, so that its time limit is the floor (a 5 MiB part may take 80 s).
  const fs::path arquivo = escolhido("versao.mp4", conteudo(10 * kMiB + 100));
  std::atomic<int> vezes_p1{0};
  srv_.route("/p1", [&](const SeenRequest&) {
    Reply r = Reply::ok("");
    // True for the first request only: the counter goes to 1 and the connection is dropped, and
    // from 2 on the reply is sent.
    r.hang_up = ++vezes_p1 == 1;
    // The lower-case name checks that the tag is found whatever the case of the header name.
    r.headers = {{"etag", "\"um\""}};
    return r;
  });
  srv_.route("/p2", [](const SeenRequest&) {
    Reply r;
    r.hang_up = true;
    return r;
  });
  srv_.route("/p3", [](const SeenRequest&) {
    Reply r = Reply::ok("tarde");
    // Part 3 has 100 bytes, so its limit is the 600 ms floor, well short of this delay.
    r.delay = 2s;
    return r;
  });

  ScopedLogCapture log;
  auto r = enviar(arquivo, {parte(1, "/p1"), parte(2, "/p2"), parte(3, "/p3")});
  ASSERT_FALSE(r.is_error()) << r.error;
  // Keyed by number because the finishing order is not fixed here.
  std::map<uint32_t, Json> por_numero;
  for (const auto& p : r.json) por_numero[p["numero"].get<uint32_t>()] = p;
  EXPECT_EQ(por_numero[1], Json::parse(R"({"numero":1,"status":200,"etag":"\"um\""})"));
  EXPECT_EQ(por_numero[2], Json::parse(R"({"numero":2,"status":0,"etag":""})"));
  EXPECT_EQ(por_numero[3], Json::parse(R"({"numero":3,"status":0,"etag":""})"));
  // These counts are only lower bounds; that there is exactly one retry is checked by the log
  // lines below.
  EXPECT_GE(pedidos_em("/p1"), 2u);
  EXPECT_GE(pedidos_em("/p2"), 2u);
  EXPECT_EQ(pedidos_em("/p3"), 1u) << "a timeout is not retried";

  std::vector<std::string> linhas;
  for (const auto& rec : log->records())
    if (rec.target == "zeva_crm_lib::video_pesado") linhas.push_back(rec.message);
  // An empty ending matches every line. The colon in "parte 2: " keeps the retry lines apart from
  // "parte 2 não subiu: ", so each kind is counted on its own.
  auto conta = [&](const std::string& inicio, const std::string& fim) {
    return std::count_if(linhas.begin(), linhas.end(), [&](const std::string& l) { return l.starts_with(inicio) && l.ends_with(fim); });
  };
  EXPECT_EQ(conta("[video-pesado] parte 1: ", " — de novo"), 1);
  EXPECT_EQ(conta("[video-pesado] parte 2: ", " — de novo"), 1);
  EXPECT_EQ(conta("[video-pesado] parte 2 não subiu: ", ""), 1);
  EXPECT_EQ(conta("[video-pesado] parte 3: ", " — de novo"), 0);
  EXPECT_EQ(conta("[video-pesado] parte 3 não subiu: ", "operation timed out"), 1);
  for (const auto& l : linhas) EXPECT_EQ(l.find("segredo123"), std::string::npos) << "the signature stays out of the log: " << l;
}

TEST_F(EnviarPartes, NeverMoreThanThreePartsAtOnce) {
  const fs::path arquivo = dir_ / "grande.mov";
  test::write_file(arquivo, "");
  // Extends the empty file to 26 MiB without writing data: five parts of 5 MiB and one of 1 MiB.
  ASSERT_EQ(::truncate(arquivo.c_str(), 26 * kMiB), 0);  // sparse: six parts, the last of 1 MiB
  ASSERT_FALSE(app_->escolher(arquivo).is_error());
  std::atomic<int> agora{0}, maximo{0}, outras{0};
  srv_.fallback([&](const SeenRequest& p) {
    const int n = ++agora;
    // Raises the maximum without a lock. A failed exchange reloads m, and the loop ends once the
    // stored value is at least n, so a higher count from another handler is not overwritten.
    for (int m = maximo.load(); n > m && !maximo.compare_exchange_weak(m, n);) {
    }
    // Part 1 holds one place while the other five pass through the rest. A sender that worked in
    // fixed batches of three would not start part 4 until part 1 ended, and this wait would fail.
    if (p.path() == "/p1") {
      // The first part is answered only after the five others were: it finishes last.
      EXPECT_TRUE(test::wait_until([&] { return outras.load() == 5; }));
      // The fifth of the others is counted before its reply is sent; the pause lets that reply
      // arrive before this one.
      std::this_thread::sleep_for(50ms);
    } else {
      std::this_thread::sleep_for(20ms);
      ++outras;
    }
    // Lowered before the reply goes out. Otherwise the client could start its next part while this
    // one was still counted, and the maximum could read 4 with only three in flight.
    --agora;
    return Reply::ok("");
  });
  Json urls = Json::array();
  for (uint32_t n = 1; n <= 6; ++n) urls.push_back(parte(n, "/p" + std::to_string(n)));
  auto r = enviar(arquivo, urls);
  ASSERT_FALSE(r.is_error()) << r.error;
  ASSERT_EQ(r.json.size(), 6u);
  EXPECT_LE(maximo.load(), 3);
  // The lower bound shows that parts do overlap; without it, sending them one by one would pass
  // the limit check.
  EXPECT_GE(maximo.load(), 2);
  EXPECT_EQ(r.json.back()["numero"], 1) << "the slow first part finishes last";
  std::set<uint32_t> numeros;
  for (const auto& p : r.json) numeros.insert(p["numero"].get<uint32_t>());
  EXPECT_EQ(numeros.size(), 6u);
  for (const auto& p : srv_.requests()) {
    if (p.path() == "/p6") {
      EXPECT_EQ(p.body.size(), 1 * kMiB);
    }
  }
}

// The upload runs on its own thread so that this one can send the stop while the replies are held
// back.
TEST_F(EnviarPartes, StoppedByItsIdWhilePartsAreInFlight) {
  const fs::path arquivo = escolhido("versao.mp4", conteudo(6 * kMiB));
  srv_.fallback([](const SeenRequest&) {
    Reply r = Reply::ok("");
    r.delay = 1500ms;
    return r;
  });
  auto envio = std::async(std::launch::async, [&] { return enviar(arquivo, {parte(1, "/p1"), parte(2, "/p2")}, 5 * kMiB, "e7"); });
  // Waits for a request at the server, so the stop meets an upload that is already running.
  ASSERT_TRUE(test::wait_until([&] { return srv_.request_count() >= 1; }));
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_TRUE(app_->chamar("video_pesado_encerrar", {{"id", "e7"}}).json.is_null());
  EXPECT_EQ(envio.get().error, "cancelado");
  // Less than the 1.5 s reply delay, so the upload cannot have ended by waiting for its answers.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);
  EXPECT_TRUE(app_->estado().trabalhos.empty());
}

TEST_F(EnviarPartes, AStopDropsThePartsStillInFlight) {
  rede_->tempo_minimo = 120s;  // the program's floor: only the stop can end these parts soon
  const fs::path arquivo = escolhido("versao.mp4", conteudo(6 * kMiB));
  std::atomic<int> abertos{0};
  // This handler counts up and never down, which is why the final wait is for 1 and not for 0.
  srv_.route("/p1", [&](const SeenRequest&) {
    // Every byte of the part is in, and the storage never answers.
    ++abertos;
    Reply r = Reply::ok("");
    r.delay = 60s;
    return r;
  });
  srv_.route("/p2", [&](const SeenRequest&) {
    // An answer whose body never ends.
    Reply r;
    r.chunked = true;
    // Writes until a write or a pause reports that the stream is over, then takes this part off
    // the count. The handler refers to a local of the test, and the last wait passes only after
    // that decrement.
    r.stream = [&](test::StreamWriter& w) {
      ++abertos;
      while (w.write(" ") && w.pause(20ms)) {
      }
      --abertos;
    };
    return r;
  });
  auto envio = std::async(std::launch::async, [&] { return enviar(arquivo, {parte(1, "/p1"), parte(2, "/p2")}, 5 * kMiB, "e8"); });
  ASSERT_TRUE(test::wait_until([&] { return abertos.load() == 2; }));
  EXPECT_TRUE(app_->chamar("video_pesado_encerrar", {{"id", "e8"}}).json.is_null());
  EXPECT_EQ(envio.get().error, "cancelado");
  // The storage sees the part whose answer it was still writing go away.
  EXPECT_TRUE(test::wait_until([&] { return abertos.load() == 1; })) << "a part in flight outlived its upload";
}

// Each row of the table is one refused call. The rows with the pipe prove the order of the checks,
// since a call that opened it first would hang instead of returning its error.
TEST_F(EnviarPartes, RefusalsComeBeforeTheFileIsOpened) {
  const fs::path arquivo = escolhido("versao.mp4", conteudo(12 * kMiB));
  // An authorised path replaced by a pipe: opening it would wait for a writer.
  const fs::path pipe = dir_ / "pipe.mp4";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Authorises the pipe directly in the app's state, without the dialog.
  autorizar(app_->estado(), pipe);
  resolver_->answer("interno" + std::string(build::kUploadStorageSuffix), {"10.0.0.7"});
  const std::string porta = std::to_string(srv_.port());
  const std::string sufixo(build::kUploadStorageSuffix);

  struct Caso {
    fs::path arquivo;
    Json urls;
    uint64_t parte;
    std::string id;
    std::string erro;
  };
  Json muitas = Json::array();
  // Each entry is well formed on its own, so no single address or number gives a reason to refuse
  // the batch.
  for (int i = 1; i <= 257; ++i) muitas.push_back(parte(1, "/p"));
  // Several rows put a good part before a bad one: one bad part refuses the whole batch. For the
  // ranges, 12 MiB in parts of 5 MiB has parts 1 to 3, and part 4 would start at 15 MiB. Part
  // sizes one byte under 5 MiB and one byte over 5 GiB are refused even for part 1, which starts
  // inside the file.
  const Caso casos[] = {
      {arquivo, {parte(1, "/p")}, 5 * kMiB, "a b", "id inválido"},
      {arquivo, Json::array(), 5 * kMiB, "e", "lote de partes inválido"},
      {arquivo, muitas, 5 * kMiB, "e", "lote de partes inválido"},
      {dir_ / "outro.mp4", {parte(1, "/p")}, 5 * kMiB, "e", "arquivo não autorizado: escolha-o de novo"},
      {pipe, {{{"numero", 1}, {"url", "http://" + kHost + "/p"}}}, 5 * kMiB, "e", "destino de subida recusado"},
      {pipe, {{{"numero", 1}, {"url", "https://outro.example.com" + sufixo + ".com/p"}}}, 5 * kMiB, "e", "destino de subida recusado"},
      {pipe, {parte(1, "/p")}, 5 * kMiB, "e", "parte fora do arquivo"},
      {arquivo, {parte(1, "/p"), {{"numero", 2}, {"url", "https://x" + sufixo.substr(1)}}}, 5 * kMiB, "e",
       "destino de subida recusado"},
      {arquivo, {parte(1, "/p")}, 5 * kMiB - 1, "e", "parte fora do arquivo"},
      {arquivo, {parte(1, "/p")}, 5 * 1024 * kMiB + 1, "e", "parte fora do arquivo"},
      {arquivo, {parte(0, "/p")}, 5 * kMiB, "e", "parte fora do arquivo"},
      {arquivo, {parte(10001, "/p")}, 5 * kMiB, "e", "parte fora do arquivo"},
      {arquivo, {parte(3, "/p"), parte(4, "/p")}, 5 * kMiB, "e", "parte fora do arquivo"},
      {arquivo, {parte(1, "/p"), {{"numero", 2}, {"url", "https://interno" + sufixo + ":" + porta + "/p"}}}, 5 * kMiB, "e",
       "host 'interno" + sufixo + "' resolve para endereco interno (10.0.0.7) — nao permitido"},
      {arquivo, {{{"numero", 1}}}, 5 * kMiB, "e", "invalid args `urls` for command `arquivo_enviar_partes`: missing field `url`"},
  };
  for (const auto& c : casos) {
    auto r = enviar(c.arquivo, c.urls, c.parte, c.id);
    // The dump is cut to 200 characters because one batch has 257 entries.
    EXPECT_EQ(r.error, c.erro) << c.urls.dump().substr(0, 200);
  }
  EXPECT_EQ(srv_.request_count(), 0u);
  EXPECT_TRUE(app_->estado().trabalhos.empty());

  // A deleted file; then the two accepted forms of a part, at the smallest part size.
  const fs::path sumiu = escolhido("sumiu.mp4", "x");
  // Removed after it was picked, so the authorisation still holds and the failure comes from
  // opening it.
  fs::remove(sumiu);
  EXPECT_EQ(enviar(sumiu, {parte(1, "/p")}).error, "o arquivo não abriu: No such file or directory (os error 2)");
  srv_.fallback([](const SeenRequest&) { return Reply::ok(""); });
  // A part may be a [number, address] pair or an object with named fields. Part 2 is left out, so
  // the numbers need not be consecutive.
  auto r = enviar(arquivo, {Json::array({1, url("/a")}), parte(3, "/b")}, 5 * kMiB);
  ASSERT_FALSE(r.is_error()) << r.error;
  EXPECT_EQ(r.json.size(), 2u);
}

// Whole seconds, rounded down, with the floor as minimum. 7,929,856 bytes is 121 * 65,536, so one
// byte less still gives 120 s, and 65,535 more stays at 121 s. 5 GiB gives 81,920 s.
TEST(TempoDaParte, OneSecondPer64KiBPastTheFloor) {
  using std::chrono::milliseconds;
  EXPECT_EQ(tempo_da_parte(5 * kMiB, 120s), 120s);
  EXPECT_EQ(tempo_da_parte(7'929'855, 120s), 120s);
  EXPECT_EQ(tempo_da_parte(7'929'856 + 65'535, 120s), 121s);
  EXPECT_EQ(tempo_da_parte(5 * 1024 * kMiB, 120s), std::chrono::seconds(81920));
}

}  // namespace
}  // namespace zeva::cftv
