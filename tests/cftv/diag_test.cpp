// The LAN diagnosis: its rules case by case, then the command as the page calls it. The cameras sit on
// the store's network (192.168.0.x, the computer being 192.168.0.10); the dialer sends each probe to a
// loopback socket that accepts, refuses or never answers. The public-address services are an HTTPS
// server on 127.0.0.1 reached by name through a test resolver and guard.
#include "cftv/cftv_diag.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "app_de_teste.hpp"
#include "cftv/diag_commands.hpp"
#include "net/fake_resolver.hpp"
#include "peers/http_server/http_server.hpp"
#include "peers/http_server/test_guard.hpp"

namespace zeva::cftv {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::Reply;
using test::SeenRequest;

// The result is dereferenced unchecked, so the text must be a valid address literal.
net::IpAddress ip(const char* t) { return *net::IpAddress::from_text(t); }

TEST(Diagnostico, ClampsTheProbeTimeout) {
  // No value means 4000 ms, and anything else is held between 500 and 15000 ms. The largest
  // uint64_t has to be limited while still unsigned: turned into signed milliseconds first, it
  // would be -1 and come out as 500 ms.
  const std::pair<std::optional<uint64_t>, std::chrono::milliseconds> casos[] = {
      {std::nullopt, 4000ms}, {0, 500ms}, {100, 500ms}, {500, 500ms}, {2500, 2500ms}, {15000, 15000ms}, {60000, 15000ms},
      {UINT64_MAX, 15000ms}};
  for (const auto& [pedido, efetivo] : casos) EXPECT_EQ(timeout_da_sonda(pedido), efetivo) << pedido.value_or(0);
}

TEST(Diagnostico, RefusesTargetsInTheirOrderWithThePagesTexts) {
  const auto local = ip("192.168.0.10");
  struct Caso {
    DiagTarget alvo;
    std::string resultado;  // the address, or the refusal
  } casos[] = {
      {{"cam", " 192.168.0.20 ", 554}, "192.168.0.20"},
      {{"cam", "192.168.0.255", 1}, "192.168.0.255"},
      {{"cam", "camera.local", 554}, "'camera.local': o alvo tem de ser um IP privado literal (ex: 192.168.15.103), nao hostname"},
      {{"cam", "192.168.0.020", 554}, "'192.168.0.020': o alvo tem de ser um IP privado literal (ex: 192.168.15.103), nao hostname"},
      {{"cam", "::1", 554}, "'::1': o alvo tem de ser um IP privado literal (ex: 192.168.15.103), nao hostname"},
      // Every later test comes after the literal one: a host name with port 0 is refused as a name.
      {{"cam", "nvr", 0}, "'nvr': o alvo tem de ser um IP privado literal (ex: 192.168.15.103), nao hostname"},
      {{"cam", "203.0.113.5", 0},
       "'203.0.113.5': fora das faixas privadas (10/8, 172.16/12, 192.168/16) — o diagnostico LAN nao sonda a internet"},
      {{"cam", "127.0.0.1", 80},
       "'127.0.0.1': fora das faixas privadas (10/8, 172.16/12, 192.168/16) — o diagnostico LAN nao sonda a internet"},
      {{"cam", "192.168.1.50", 0},
       "'192.168.1.50': fora da sub-rede desta maquina (192.168.0.0/24) — o diagnostico LAN cobre so a rede local; outra "
       "VLAN/VPN fica com o teste externo do servidor"},
      {{"cam", " 192.168.0.7", 0}, "'192.168.0.7': porta 0 invalida"},
  };
  for (const auto& c : casos) {
    auto r = validar_alvo_lan(c.alvo, local);
    // One column serves both outcomes: the address when the target is accepted, the error text
    // when it is not.
    EXPECT_EQ(r ? r->to_string() : r.error(), c.resultado) << c.alvo.host;
  }
}

TEST(Diagnostico, ReadsTheSharedAddressRangeFromTheFirstTwoFields) {
  const std::pair<const char*, bool> casos[] = {
      {"100.72.3.4", true}, {"100.64.0.0", true}, {"100.127.255.255", true}, {"+100.+64.x", true}, {"100.064.1.1", true},
      {"100.128.0.1", false}, {"101.64.0.1", false}, {"100.63.0.1", false}, {"100", false}, {"100.", false},
      {"100.256.0.1", false}, {"2804:14c::1", false}, {"", false}, {"100.-64.0.1", false}};
  for (const auto& [texto, cgnat] : casos) EXPECT_EQ(ip_publico_em_cgnat(texto), cgnat) << texto;
}

// A loopback TCP endpoint that accepts, refuses, or lets connections time out.
class Ponta {
 public:
  // Recusa has no branch in the constructor: a socket that is bound but not listening holds its
  // port, so no other process can take it, and the kernel refuses connections to it.
  enum class Tipo { Aceita, Recusa, Silencio };
  explicit Ponta(Tipo tipo) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the kernel picks a free one, which is read back just below.
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    porta_ = ntohs(a.sin_port);
    if (tipo == Tipo::Aceita) {
      // Nothing calls accept. The kernel completes the handshakes by itself and queues the
      // connections, and 64 places leave room for eight probes at once.
      EXPECT_EQ(::listen(fd_.get(), 64), 0);
    }
    if (tipo == Tipo::Silencio) {
      // A full accept queue: the kernel drops further handshakes, as an unplugged camera would.
      EXPECT_EQ(::listen(fd_.get(), 0), 0);
      // With a backlog of 0, Linux still queues one connection, so this one takes the single
      // place.
      auto cheia = conectar_tcp({ip("127.0.0.1"), porta_}, 2s);
      EXPECT_TRUE(cheia);
      // The filling connection is kept as long as the endpoint, so that it stays open while probes
      // are sent to the full queue.
      if (cheia) enchimento_ = std::move(cheia).value();
    }
  }
  uint16_t porta() const { return porta_; }

 private:
  UniqueFd fd_, enchimento_;
  uint16_t porta_ = 0;
};

constexpr shell::CommandSpec kComandosDoDiag[] = {{"cftv_lan_diagnose", shell::CommandKind::Async}};

// Each test gets a fresh fixture, and with it a fresh rate limit, clock and dial count. The
// command is called through the app as a page would call it, while the dialer and the guard keep
// its traffic on loopback.
class Diagnose : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServer::Options o;
    o.tls = true;
    // The services are asked over HTTPS by name, so the server's certificate has to cover these
    // names as well as the resolver having to answer them.
    o.extra_names = {"ip1.test", "ip2.test", "ip3.test"};
    servicos_ = std::make_unique<HttpServer>(o);
    for (const char* n : {"ip1.test", "ip2.test", "ip3.test"}) resolver_->answer(n, {"127.0.0.1"});
    guarda_->allow_port(servicos_->port());

    // The address is read from the member at each call, so a test can take the network away or
    // give it back after the app is built.
    ambiente_->ip_local = [this] { return local_; };
    ambiente_->guarda = guarda_;
    ambiente_->ca_file = servicos_->ca_file();
    ambiente_->limite = std::make_shared<LimiteDoDiagnostico>();
    // The order of the list is the order in which the services are asked.
    ambiente_->servicos = {servico(1, "/a"), servico(2, "/b"), servico(3, "/c")};
    // The dialer receives the target after validation and trimming and replaces it with a loopback
    // endpoint. A target missing from the map fails the test and goes to port 1 of loopback, so no
    // probe leaves the machine. The counter is atomic because probes may run on other threads, and
    // the map is not changed after SetUp.
    ambiente_->discador = [this](const DestinoTcp& d) {
      ++discados_;
      auto it = mapa_.find(d.endereco.to_string() + ":" + std::to_string(d.porta));
      EXPECT_NE(it, mapa_.end()) << d.endereco.to_string();
      return DestinoTcp{ip("127.0.0.1"), it == mapa_.end() ? uint16_t(1) : it->second};
    };
    mapa_["192.168.0.20:554"] = aceita_.porta();
    mapa_["192.168.0.21:80"] = recusa_.porta();
    mapa_["192.168.0.22:8000"] = silencio_.porta();
    // The app is built last, once the environment it is given is filled in.
    app_ = std::make_unique<teste::AppDeTeste>(kComandosDoDiag, register_diag_commands,
                                               [&](shell::AppBuilder& b) { b.manage(ambiente_); });
  }

  std::string servico(int n, const char* caminho) const {
    return "https://ip" + std::to_string(n) + ".test:" + std::to_string(servicos_->port()) + caminho;
  }
  shell::IpcAnswer diagnosticar(Json alvos, std::optional<uint64_t> timeout_ms = std::nullopt) {
    Json args = {{"targets", std::move(alvos)}};
    // Without a value the argument is left out altogether, so the command uses its own default.
    if (timeout_ms) args["timeoutMs"] = *timeout_ms;
    return app_->chamar("cftv_lan_diagnose", std::move(args));
  }
  static Json alvo(const char* host, uint16_t porta, const char* label = "cam") {
    return {{"label", label}, {"host", host}, {"port", porta}};
  }

  std::optional<net::IpAddress> local_ = ip("192.168.0.10");
  std::shared_ptr<net::testing_support::FakeResolver> resolver_ = std::make_shared<net::testing_support::FakeResolver>();
  // The guard is built from the resolver, so it must stay declared after it.
  std::shared_ptr<test::LoopbackGuard> guarda_ = std::make_shared<test::LoopbackGuard>(resolver_);
  std::unique_ptr<HttpServer> servicos_;
  std::shared_ptr<AmbienteDoDiagnostico> ambiente_ = std::make_shared<AmbienteDoDiagnostico>();
  Ponta aceita_{Ponta::Tipo::Aceita}, recusa_{Ponta::Tipo::Recusa}, silencio_{Ponta::Tipo::Silencio};
  std::map<std::string, uint16_t> mapa_;
  std::atomic<int> discados_{0};
  // Declared last, the app is destroyed first, before the members that the environment's lambdas
  // reach through this.
  std::unique_ptr<teste::AppDeTeste> app_;
};

TEST_F(Diagnose, ProbesEachTargetAndFindsThePublicAddress) {
  servicos_->route("/a", [](const SeenRequest&) { return Reply::status_only(503, "ocupado"); });
  servicos_->route("/b", [](const SeenRequest&) { return Reply::ok(" 100.72.3.4\n"); });
  servicos_->route("/c", [](const SeenRequest&) { return Reply::ok("8.8.4.4"); });

  // 100 ms is raised to 500 ms for the probe that gets no answer.
  auto r = diagnosticar({alvo("192.168.0.20", 554, "entrada"), alvo(" 192.168.0.21", 80, "nvr"), alvo("192.168.0.22", 8000, "fundos")}, 100);
  ASSERT_FALSE(r.is_error()) << r.error;
  const Json& j = r.json;
  std::vector<std::string> chaves;
  for (auto it = j.begin(); it != j.end(); ++it) chaves.push_back(it.key());
  // The keys are compared in sequence, so the answer must keep this order, which is not
  // alphabetical.
  EXPECT_EQ(chaves, (std::vector<std::string>{"targets", "public_ip", "public_ip_error", "public_ip_is_cgnat_range"}));
  ASSERT_EQ(j["targets"].size(), 3u);

  Json aceito = j["targets"][0];
  EXPECT_LT(aceito["ms"].get<uint64_t>(), 500u);
  // The elapsed time differs between runs. It is checked against a bound, then set to 0 so that
  // the rest can be compared as exact text, field order included.
  aceito["ms"] = 0;
  EXPECT_EQ(json_dump(aceito), R"({"label":"entrada","host":"192.168.0.20","port":554,"ok":true,"ms":0,"detail":"conectou"})");
  // The host is given back as the page sent it.
  EXPECT_EQ(j["targets"][1]["host"], " 192.168.0.21");
  EXPECT_EQ(j["targets"][1]["ok"], false);
  EXPECT_EQ(j["targets"][1]["detail"],
            "recusado — o host respondeu: a rota existe, mas nada escuta nessa porta (Connection refused (os error 111))");
  EXPECT_EQ(j["targets"][2]["ok"], false);
  EXPECT_EQ(j["targets"][2]["detail"],
            "timeout — pacote não voltou (aparelho desligado, IP errado ou firewall interno) (Connection timed out (os error 110))");
  // At least 500 ms shows that the requested 100 ms was raised, and the upper bound that the 4000
  // ms default was not used.
  EXPECT_GE(j["targets"][2]["ms"].get<uint64_t>(), 500u);
  EXPECT_LT(j["targets"][2]["ms"].get<uint64_t>(), 3000u);

  // The first service answered 503; the second's address is taken and the third is not asked.
  EXPECT_EQ(j["public_ip"], "100.72.3.4");
  EXPECT_TRUE(j["public_ip_error"].is_null());
  EXPECT_EQ(j["public_ip_is_cgnat_range"], true);
  std::vector<std::string> pedidos;
  // The host header tells the services apart, since all three names lead to the same server and
  // port.
  for (const auto& q : servicos_->requests()) pedidos.push_back(q.header("host").value_or("") + q.target);
  const std::string p = ":" + std::to_string(servicos_->port());
  EXPECT_EQ(pedidos, (std::vector<std::string>{"ip1.test" + p + "/a", "ip2.test" + p + "/b"}));
}

TEST_F(Diagnose, EachFailedLookupIsReportedAndTheLastOneIsKept) {
  servicos_->route("/503", [](const SeenRequest&) { return Reply::status_only(503); });
  servicos_->route("/vazio", [](const SeenRequest&) { return Reply::ok(" \r\n\t"); });
  // A body of 46 characters is too long to be an address and is reported just like an empty one.
  servicos_->route("/longo", [](const SeenRequest&) { return Reply::ok(std::string(46, '1')); });
  // The error names 4097 bytes, not 65536: reading stops one byte past a limit of 4096 instead of
  // taking in the whole body.
  servicos_->route("/enorme", [](const SeenRequest&) { return Reply::ok(std::string(64 * 1024, '1')); });
  servicos_->route("/desliga", [](const SeenRequest&) {
    Reply r;
    r.hang_up = true;
    return r;
  });
  servicos_->route("/ok", [](const SeenRequest&) { return Reply::ok("2001:db8:ffff::1:2:3"); });
  struct Caso {
    std::vector<std::string> servicos;
    std::optional<std::string> ip, erro;
  } casos[] = {
      {{servico(1, "/503")}, std::nullopt, servico(1, "/503") + ": HTTP 503 Service Unavailable"},
      {{servico(1, "/vazio")}, std::nullopt, servico(1, "/vazio") + ": resposta vazia"},
      {{servico(1, "/longo")}, std::nullopt, servico(1, "/longo") + ": resposta vazia"},
      {{servico(1, "/enorme")}, std::nullopt, servico(1, "/enorme") + ": response too large: 4097 bytes"},
      {{servico(1, "/desliga")}, std::nullopt,
       servico(1, "/desliga") + ": error sending request for url (" + servico(1, "/desliga") + ")"},
      {{"https://nao-resolve.test/"}, std::nullopt, "https://nao-resolve.test/: host 'nao-resolve.test' nao resolveu: Name or service not known"},
      // All three fail: the third's error stays.
      {{servico(1, "/503"), servico(2, "/desliga"), servico(3, "/vazio")}, std::nullopt, servico(3, "/vazio") + ": resposta vazia"},
      // A 20-character address from the second.
      {{servico(1, "/503"), servico(2, "/ok")}, "2001:db8:ffff::1:2:3", std::nullopt},
  };
  for (const auto& c : casos) {
    // The app shares this environment object, so the new list takes effect at the next call
    // without building another app.
    ambiente_->servicos = c.servicos;
    auto r = diagnosticar({alvo("192.168.0.20", 554)});
    ASSERT_FALSE(r.is_error()) << r.error;
    EXPECT_EQ(r.json["public_ip"], c.ip ? Json(*c.ip) : Json(nullptr)) << c.servicos[0];
    const Json erro = r.json["public_ip_error"];
    // A dropped connection is compared by its beginning alone, because the text that follows
    // depends on the system.
    if (c.erro && c.servicos[0].ends_with("/desliga")) {
      EXPECT_EQ(erro.get<std::string>().rfind(*c.erro, 0), 0u) << erro;  // the system's cause follows
    } else {
      EXPECT_EQ(erro, c.erro ? Json(*c.erro) : Json(nullptr));
    }
    // With no address found the flag is false, not null.
    EXPECT_EQ(r.json["public_ip_is_cgnat_range"], false);
    // Each case is a full diagnosis and starts the rate limit's window, so the clock has to pass
    // it before the next one.
    app_->clock().advance(kIntervaloDoDiagnostico);
  }
}

TEST_F(Diagnose, CountsAndArgumentsAreCheckedBeforeTheRateLimit) {
  servicos_->fallback([](const SeenRequest&) { return Reply::ok("198.51.100.7"); });
  // The rows cover both kinds of early refusal: arguments that cannot be read, and target counts
  // of 0 and 9 on either side of the accepted 1 to 8. A target may also be given as an array,
  // which must then have all three elements.
  const std::pair<Json, std::string> recusas[] = {
      {Json::object(), "invalid args `targets` for command `cftv_lan_diagnose`: command cftv_lan_diagnose missing required key targets"},
      {{{"targets", "192.168.0.20"}}, "invalid args `targets` for command `cftv_lan_diagnose`: invalid type: string \"192.168.0.20\", expected a sequence"},
      {{{"targets", Json::array({{{"label", "a"}, {"host", "192.168.0.20"}}})}},
       "invalid args `targets` for command `cftv_lan_diagnose`: missing field `port`"},
      {{{"targets", Json::array({Json::array({"a", "192.168.0.20"})})}},
       "invalid args `targets` for command `cftv_lan_diagnose`: invalid length 2, expected struct DiagTarget with 3 elements"},
      {{{"targets", Json::array({alvo("192.168.0.20", 554)})}, {"timeoutMs", -1}},
       "invalid args `timeoutMs` for command `cftv_lan_diagnose`: invalid value: integer `-1`, expected u64"},
      {{{"targets", Json::array()}}, "nenhum alvo informado"},
      {{{"targets", Json(std::vector<Json>(9, alvo("192.168.0.20", 554)))}}, "no maximo 8 alvos por diagnostico"},
  };
  // The clock does not move between these calls. If one of them started the window, the next would
  // get the rate limit's text instead of its own.
  for (const auto& [args, erro] : recusas) EXPECT_EQ(app_->chamar("cftv_lan_diagnose", args).error, erro) << args;

  // None of those counted: eight targets pass at once, and a second call right after does not.
  auto r = diagnosticar(std::vector<Json>(8, alvo("192.168.0.20", 554)), 500);
  ASSERT_FALSE(r.is_error()) << r.error;
  EXPECT_EQ(r.json["targets"].size(), 8u);
  EXPECT_EQ(r.json["public_ip"], "198.51.100.7");
  // One millisecond before the interval ends, the call is still refused.
  app_->clock().advance(kIntervaloDoDiagnostico - 1ms);
  EXPECT_EQ(diagnosticar({alvo("192.168.0.20", 554)}).error, "diagnostico LAN roda no maximo 1x a cada 10s — aguarde");
}

TEST_F(Diagnose, ARefusedTargetStillStartsTheWindowAndNothingIsProbed) {
  servicos_->fallback([](const SeenRequest&) { return Reply::ok("198.51.100.7"); });
  // The first target is fine, the second is a name: the answer is the refusal, nothing is probed.
  EXPECT_EQ(diagnosticar({alvo("192.168.0.20", 554), alvo("camera.local", 554)}).error,
            "'camera.local': o alvo tem de ser um IP privado literal (ex: 192.168.15.103), nao hostname");
  // All the targets are validated before the first is dialled, so one bad entry stops the good
  // ones too, and the public address is not looked up either.
  EXPECT_EQ(discados_, 0);
  EXPECT_EQ(servicos_->request_count(), 0u);
  app_->clock().advance(5s);
  EXPECT_EQ(diagnosticar({alvo("192.168.0.20", 554)}).error, "diagnostico LAN roda no maximo 1x a cada 10s — aguarde");
  // This makes exactly 10 s since the first call. The next one gets past the limit, so the attempt
  // refused at 5 s did not restart the window.
  app_->clock().advance(5s);

  // Without a LAN address the call is refused (and counted too).
  local_.reset();
  EXPECT_EQ(diagnosticar({alvo("192.168.0.20", 554)}).error,
            "nao foi possivel descobrir o IP desta maquina na LAN (sem rede?) — diagnostico recusado");
  EXPECT_EQ(discados_, 0);
  app_->clock().advance(10s);
  local_ = ip("192.168.0.10");
  auto r = diagnosticar({alvo("192.168.0.20", 554)});
  ASSERT_FALSE(r.is_error()) << r.error;
  // The dial count is still that of the whole test, so 1 means that this last call made the only
  // probe.
  EXPECT_EQ(discados_, 1);
}

}  // namespace
}  // namespace zeva::cftv
