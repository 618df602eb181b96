// The motion listener: its pure rules case by case, then the whole listener through the page's
// commands against a recorder peer on 127.0.0.1. The recorder's private address (192.168.0.64) is what
// the program is given and writes into the Host header; the dialer sends the connection to the peer.
// The program's clock is a ManualClock, so the pauses between runs are stepped, not waited.
#include "cftv/cftv_movimento.hpp"

#include <gtest/gtest.h>

#include "app_de_teste.hpp"
#include "cftv/alerta_isapi.hpp"
#include "cftv/movimento_commands.hpp"
#include "peers/recorder/recorder_peer.hpp"

namespace zeva::cftv {
namespace {

using namespace std::chrono_literals;
using test::RecorderPeer;
using test::StreamWriter;

TEST(Digest, FollowsTheRfc2617ExampleAndTheChallengeItIsGiven) {
  // RFC 2617, section 3.5.
  EXPECT_EQ(resposta_digest("Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET",
                            "/dir/index.html", "0a4f113b", true),
            "6629fae49393a05397450978507c4ef1");
  // The peer that verifies the listener agrees with the RFC too.
  EXPECT_EQ(RecorderPeer::digest_response("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                                          "dcd98b7102dd2f0e8b11d0f600bfb0c093", "auth", "00000001", "0a4f113b"),
            "6629fae49393a05397450978507c4ef1");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(cnonce_de(0x1234), "0000000000001234");

  const std::string u = "admin", s = "pw";
  const std::string path = "/ISAPI/Event/notification/alertStream";
  const std::string com_qop = resposta_digest(u, "r", s, "n", "GET", path, "c0ffee", true);
  const std::string sem_qop = resposta_digest(u, "r", s, "n", "GET", path, "", false);
  struct Caso {
    const char* desafio;
    std::optional<std::string> valor;
  } casos[] = {
      {R"(Digest realm="r", qop="auth,auth-int", nonce="n", opaque="o")",
       R"(Digest username="admin", realm="r", nonce="n", uri="/ISAPI/Event/notification/alertStream", response=")" + com_qop +
           R"(", qop=auth, nc=00000001, cnonce="c0ffee", opaque="o")"},
      // auth-int alone: no qop, nc or cnonce.
      {R"(Digest qop="auth-int", realm="r", nonce="n")",
       R"(Digest username="admin", realm="r", nonce="n", uri="/ISAPI/Event/notification/alertStream", response=")" + sem_qop + "\""},
      {R"(Digest realm=r , nonce=n)",
       R"(Digest username="admin", realm="r", nonce="n", uri="/ISAPI/Event/notification/alertStream", response=")" + sem_qop + "\""},
      {R"(Digest realm="r")", std::nullopt},
      {R"(Digest nonce="n", realm="unterminated)", std::nullopt},
      {"Digest realm=\"r\", nonce=\"n\rX-Injected: 1\"", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(autorizacao_digest(c.desafio, u, s, "c0ffee"), c.valor) << c.desafio;
  // A user name with a quote stays one quoted value.
  EXPECT_TRUE(autorizacao_digest(R"(Digest realm="r", nonce="n")", "a\"b", s, "c")->starts_with(R"(Digest username="a\"b", realm=)"));
  EXPECT_EQ(autorizacao_basic("admin", "Senha:d@ 1"), "Basic YWRtaW46U2VuaGE6ZEAgMQ==");
}

TEST(Alertas, TheMotionRuleReadsTypeStateAndChannel) {
  auto a = [](std::string_view tipo, std::optional<std::string_view> estado, std::optional<std::string_view> canal,
              std::string_view tag = "channelID") { return RecorderPeer::alert(tipo, estado, canal, tag); };
  struct Caso {
    std::string alerta;
    std::optional<uint32_t> canal;
  } casos[] = {
      {a("VMD", std::nullopt, "3"), 3},
      {a("VMD", "active", "3"), 3},
      {a("motion", "active", "+12"), 12},
      {a("VMD", "inactive", "3"), std::nullopt},
      {a("vmd", "active", "3"), std::nullopt},
      {a("videoloss", "active", "3"), std::nullopt},
      {a("VMD", "active", "4294967295"), 4294967295u},
      {a("VMD", "active", "4294967296"), std::nullopt},
      {a("VMD", "active", "-1"), std::nullopt},
      {a("VMD", "active", "x"), std::nullopt},
      {a("VMD", "active", std::nullopt), std::nullopt},
      {a("VMD", "active", "7", "dynChannelID"), 7},
      // A channelID that is no number is not replaced by a dynChannelID.
      {"<channelID>x</channelID><dynChannelID>7</dynChannelID><eventType>VMD</eventType></EventNotificationAlert>", std::nullopt},
      {"<eventType> VMD </eventType><channelID>\t2 </channelID></EventNotificationAlert>", 2},
      {"<eventType attr=\"1\">VMD</eventType><channelID>2</channelID></EventNotificationAlert>", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(canal_do_movimento(c.alerta), c.canal) << c.alerta;

  EXPECT_EQ(parametro_do_desafio(R"(Digest realm="a, b", nonce=xyz , qop="auth")", "realm"), "a, b");
  EXPECT_EQ(parametro_do_desafio(R"(Digest realm="a, b", nonce=xyz , qop="auth")", "nonce"), "xyz");
  EXPECT_EQ(parametro_do_desafio(R"(Digest realm="a)", "realm"), std::nullopt);
  EXPECT_EQ(parametro_do_desafio(R"(Digest realm="a")", "opaque"), std::nullopt);
  EXPECT_EQ(texto_da_tag("<a>x", "a"), std::nullopt);
}

TEST(Alertas, TheStreamIsSplitOnTheEndTagAndStaysBounded) {
  const std::string um = RecorderPeer::part(RecorderPeer::alert("VMD", "active", "1"));
  const std::string dois = RecorderPeer::part(RecorderPeer::alert("VMD", "active", "2"));
  FluxoDeAlertas f;
  // Two alerts in one chunk; one split across two chunks (the cut inside the end tag).
  auto r = f.receber(um + dois + um.substr(0, um.size() - 10));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(canal_do_movimento(r[0]), 1u);
  EXPECT_EQ(canal_do_movimento(r[1]), 2u);
  r = f.receber(um.substr(um.size() - 10));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(canal_do_movimento(r[0]), 1u);

  // A recorder that never closes an alert: the text is emptied once it passes 256 KiB, and invalid
  // bytes (each replaced by three) cannot push it far beyond.
  FluxoDeAlertas g;
  size_t maior = 0;
  for (int i = 0; i < 64; ++i) {
    EXPECT_TRUE(g.receber(std::string(16'384, i % 2 ? 'x' : '\xff')).empty());
    maior = std::max(maior, g.acumulado());
  }
  EXPECT_LE(maior, kMaxTextoAcumulado);
  r = g.receber(dois);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(canal_do_movimento(r[0]), 2u);
}

TEST(Alertas, ThePauseDoublesFromTwoSecondsUpToOneMinute) {
  const std::chrono::seconds esperadas[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (uint32_t n = 0; n < std::size(esperadas); ++n) EXPECT_EQ(pausa_do_ouvinte(n), esperadas[n]) << n;
  EXPECT_EQ(pausa_do_ouvinte(UINT32_MAX), 60s);
}

constexpr shell::CommandSpec kComandosDoMovimento[] = {
    {"cftv_pc_ouvir_movimento", shell::CommandKind::Sync},
    {"cftv_pc_parar_movimento", shell::CommandKind::Sync},
};

// The recorder's private address on the store's network; its connections go to the peer.
constexpr const char* kGravador = "192.168.0.64";

class Ouvinte : public ::testing::Test {
 protected:
  void iniciar(RecorderPeer::Options opcoes = {}) {
    opcoes_ = opcoes;
    peer_ = std::make_unique<RecorderPeer>(opcoes);
    const uint16_t porta = peer_->port();
    auto ambiente = std::make_shared<AmbienteDoMovimento>();
    ambiente->discador = [porta](const DestinoTcp& d) {
      EXPECT_EQ(d.endereco.to_string(), kGravador);
      EXPECT_EQ(d.porta, 80);
      return DestinoTcp{*net::IpAddress::from_text("127.0.0.1"), porta};
    };
    app_ = std::make_unique<teste::AppDeTeste>(
        kComandosDoMovimento, register_movimento_commands,
        [&](shell::AppBuilder& b) {
          b.manage(estado_);
          b.manage(ambiente);
        },
        std::vector<std::string>{"cftv-movimento"});
  }

  void TearDown() override {
    {
      std::lock_guard lk(estado_->mu);
      for (auto& [id, s] : estado_->ouvintes) s.request_stop();
      estado_->ouvintes.clear();
    }
    EXPECT_TRUE(test::wait_until([] { return ouvintes_de_movimento_ativos() == 0; }));
    app_.reset();
    peer_.reset();
  }

  Json alvo(int64_t id = 9, std::string host = kGravador) const {
    return {{"recorderId", id}, {"host", host}, {"portaHttp", 80}, {"usuario", opcoes_.user}, {"senha", opcoes_.password}};
  }
  shell::IpcAnswer ouvir(Json a) { return app_->chamar("cftv_pc_ouvir_movimento", {{"alvo", std::move(a)}}); }
  shell::IpcAnswer parar(int64_t id) { return app_->chamar("cftv_pc_parar_movimento", {{"recorderId", id}}); }

  std::vector<uint32_t> canais() const {
    std::vector<uint32_t> out;
    for (const auto& e : app_->eventos("cftv-movimento")) {
      EXPECT_EQ(json_dump(e), R"({"recorderId":9,"canal":)" + std::to_string(e["canal"].get<uint32_t>()) + "}");
      out.push_back(e["canal"].get<uint32_t>());
    }
    return out;
  }
  // The listener sleeps between runs on the program's clock, after `pedidos` requests in all.
  bool em_pausa_depois_de(size_t pedidos) {
    return test::wait_until([&] { return app_->clock().sleepers() == 1 && peer_->request_count() == pedidos; });
  }
  // Steps through a pause of `d`: a millisecond short of it nothing happens.
  void passar_pausa(std::chrono::milliseconds d) {
    const size_t antes = peer_->request_count();
    app_->clock().advance(d - 1ms);
    EXPECT_EQ(app_->clock().sleepers(), 1);
    EXPECT_EQ(peer_->request_count(), antes);
    app_->clock().advance(1ms);
  }

  RecorderPeer::Options opcoes_;
  std::shared_ptr<shell::EstadoMovimento> estado_ = std::make_shared<shell::EstadoMovimento>();
  std::unique_ptr<RecorderPeer> peer_;
  std::unique_ptr<teste::AppDeTeste> app_;
};

TEST_F(Ouvinte, ReadsAlertsSplitAcrossReadsBehindDigest) {
  RecorderPeer::Options o;
  o.opaque = "opaco-7";
  iniciar(o);
  std::atomic<bool> enviado{false};
  peer_->on_stream([&](StreamWriter& w, int) {
    const std::string a = RecorderPeer::part(RecorderPeer::alert("VMD", "active", "3"));
    const std::string b = RecorderPeer::part(RecorderPeer::alert("motion", std::nullopt, "1"));
    const std::string c = RecorderPeer::part(RecorderPeer::alert("VMD", "inactive", "2"));
    const std::string d = RecorderPeer::part(RecorderPeer::alert("VMD", "active", "5", "dynChannelID"));
    // One alert cut in three writes, then three in one write (one of them inactive), then the last.
    w.write(a.substr(0, 40));
    w.pause(5ms);
    w.write(a.substr(40, a.size() - 52));
    w.pause(5ms);
    w.write(a.substr(a.size() - 12));
    w.pause(5ms);
    w.write(b + c + d.substr(0, 100));
    w.pause(5ms);
    w.write(d.substr(100));
    enviado = true;
    while (w.pause(5ms)) {
    }
  });
  auto r = ouvir(alvo());
  ASSERT_FALSE(r.is_error()) << r.error;
  EXPECT_TRUE(r.json.is_null());
  ASSERT_TRUE(test::wait_until([&] { return enviado && canais().size() == 3; }));
  EXPECT_EQ(canais(), (std::vector<uint32_t>{3, 1, 5}));

  // A probe without credentials, then the request with Digest; both name the recorder itself.
  const auto pedidos = peer_->requests();
  ASSERT_EQ(pedidos.size(), 2u);
  for (const auto& p : pedidos) {
    EXPECT_EQ(p.method, "GET");
    EXPECT_EQ(p.target, "/ISAPI/Event/notification/alertStream");
    EXPECT_EQ(p.header("host"), "192.168.0.64:80");
    EXPECT_EQ(p.header("connection"), "keep-alive");
    EXPECT_EQ(p.headers.size(), p.header("authorization") ? 3u : 2u);
  }
  EXPECT_FALSE(pedidos[0].header("authorization"));
  const std::string autorizacao = pedidos[1].header("authorization").value_or("");
  EXPECT_EQ(autorizacao.rfind(R"(Digest username="admin", realm="gravador-loja", nonce="6e6f6e63652d31", uri="/ISAPI/Event/notification/alertStream", response=")", 0), 0u)
      << autorizacao;
  EXPECT_NE(autorizacao.find(R"(, qop=auth, nc=00000001, cnonce=")"), std::string::npos);
  EXPECT_TRUE(autorizacao.ends_with(R"(, opaque="opaco-7")"));
  EXPECT_EQ(peer_->refused(), 0);
  EXPECT_EQ(peer_->streams(), 1);
}

TEST_F(Ouvinte, AnswersTheSchemeTheRecorderOffers) {
  struct Caso {
    RecorderPeer::Auth auth;
    std::string qop;
    const char* comeco;
    bool com_qop;
  } casos[] = {
      {RecorderPeer::Auth::Basic, "auth", "Basic ", false},
      {RecorderPeer::Auth::BasicAndDigest, "auth", "Digest ", true},
      {RecorderPeer::Auth::Digest, "auth,auth-int", "Digest ", true},
      {RecorderPeer::Auth::Digest, "auth-int", "Digest ", false},
      {RecorderPeer::Auth::Digest, "", "Digest ", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.comeco + c.qop);
    RecorderPeer::Options o;
    o.auth = c.auth;
    o.qop = c.qop;
    iniciar(o);
    ASSERT_FALSE(ouvir(alvo()).is_error());
    ASSERT_TRUE(test::wait_until([&] { return peer_->streams() == 1; }));
    const std::string autorizacao = peer_->requests().at(1).header("authorization").value_or("");
    EXPECT_EQ(autorizacao.rfind(c.comeco, 0), 0u) << autorizacao;
    EXPECT_EQ(autorizacao.find("qop=auth") != std::string::npos, c.com_qop) << autorizacao;
    EXPECT_EQ(peer_->refused(), 0);
    TearDown();
  }
}

TEST_F(Ouvinte, ReconnectsAfterAGrowingPauseThatStartsAgainAfterALongRun) {
  RecorderPeer::Options o;
  o.authorized_status = 401;
  iniciar(o);
  std::atomic<bool> fechar{false};
  peer_->on_stream([&](StreamWriter& w, int) {
    while (!fechar && w.pause(2ms)) {
    }
  });
  ASSERT_FALSE(ouvir(alvo()).is_error());
  // Each refused run (the authenticated request answered 401) is followed by 2 s, 4 s, 8 s.
  ASSERT_TRUE(em_pausa_depois_de(2));
  passar_pausa(2s);
  ASSERT_TRUE(em_pausa_depois_de(4));
  passar_pausa(4s);
  ASSERT_TRUE(em_pausa_depois_de(6));
  peer_->set_authorized_status(200);
  passar_pausa(8s);
  // This run streams for ten minutes, then the recorder cuts it: the next pause is 2 s again.
  ASSERT_TRUE(test::wait_until([&] { return peer_->streams() == 1; }));
  app_->clock().advance(10min);
  fechar = true;
  ASSERT_TRUE(em_pausa_depois_de(8));
  passar_pausa(2s);
  ASSERT_TRUE(test::wait_until([&] { return peer_->streams() == 2; }));
  // A run that ends at once after it is followed by 4 s.
  ASSERT_TRUE(em_pausa_depois_de(10));
  passar_pausa(4s);
  ASSERT_TRUE(test::wait_until([&] { return peer_->streams() == 3; }));
  EXPECT_EQ(peer_->refused(), 0);
}

TEST_F(Ouvinte, StopsByItsFlagAndASecondStartReplacesTheFirst) {
  iniciar();
  ASSERT_FALSE(ouvir(alvo()).is_error());
  ASSERT_TRUE(test::wait_until([&] { return peer_->streams() == 1 && ouvintes_de_movimento_ativos() == 1; }));

  // The same recorder again: the first listener ends by itself (its silent stream is interrupted).
  ASSERT_FALSE(ouvir(alvo()).is_error());
  ASSERT_TRUE(test::wait_until([&] { return peer_->streams() == 2 && ouvintes_de_movimento_ativos() == 1; }));
  {
    std::lock_guard lk(estado_->mu);
    EXPECT_EQ(estado_->ouvintes.size(), 1u);
  }

  // Stopping ends the listener while its stream is silent, and it does not come back.
  auto r = parar(9);
  ASSERT_FALSE(r.is_error()) << r.error;
  EXPECT_TRUE(r.json.is_null());
  ASSERT_TRUE(test::wait_until([] { return ouvintes_de_movimento_ativos() == 0; }));
  EXPECT_TRUE(estado_->ouvintes.empty());
  app_->clock().advance(1h);
  EXPECT_EQ(peer_->request_count(), 4u);

  // Stopping a recorder that has no listener is no error.
  r = parar(12345);
  EXPECT_FALSE(r.is_error()) << r.error;
  EXPECT_TRUE(r.json.is_null());
}

TEST_F(Ouvinte, RefusesRecordersOutsideTheStoreNetworkAndMalformedTargets) {
  iniciar();
  struct Caso {
    Json alvo;
    std::string erro;
  } casos[] = {
      {alvo(1, "8.8.8.8"), "gravador precisa de IP da rede da loja"},
      {alvo(1, "127.0.0.1"), "gravador precisa de IP da rede da loja"},
      {alvo(1, "gravador.local"), "gravador precisa de IP da rede da loja"},
      {alvo(1, "192.168.0.064"), "gravador precisa de IP da rede da loja"},
      {{{"recorderId", 1}, {"host", kGravador}, {"portaHttp", 80}, {"usuario", "a\r\nX-Injetado: 1"}, {"senha", ""}},
       "usuario do gravador com caractere de controle"},
      {{{"recorderId", 1}, {"host", kGravador}, {"portaHttp", 80}, {"usuario", "a"}},
       "invalid args `alvo` for command `cftv_pc_ouvir_movimento`: missing field `senha`"},
      {Json::array({1, kGravador, 80, "a"}),
       "invalid args `alvo` for command `cftv_pc_ouvir_movimento`: invalid length 4, expected struct AlvoGravador with 5 elements"},
      {{{"recorderId", 1}, {"host", kGravador}, {"portaHttp", 65536}, {"usuario", "a"}, {"senha", ""}},
       "invalid args `alvo` for command `cftv_pc_ouvir_movimento`: invalid value: integer `65536`, expected u16"},
  };
  for (const auto& c : casos) EXPECT_EQ(ouvir(c.alvo).error, c.erro) << c.alvo;
  EXPECT_TRUE(estado_->ouvintes.empty());
  EXPECT_EQ(ouvintes_de_movimento_ativos(), 0u);
  EXPECT_EQ(peer_->request_count(), 0u);

  // The array form and spaces around the address are accepted.
  auto r = ouvir(Json::array({9, " 192.168.0.64 ", 80, opcoes_.user, opcoes_.password}));
  ASSERT_FALSE(r.is_error()) << r.error;
  ASSERT_TRUE(test::wait_until([&] { return peer_->streams() == 1; }));
}

}  // namespace
}  // namespace zeva::cftv
