// The bridge to the local companion service, against a loopback server that plays the service.
#include "local_bridge/api_local.hpp"

#include <gtest/gtest.h>

#include "peers/http_server/http_server.hpp"
#include "support/hostile_json.hpp"
#include "support/test_support.hpp"

namespace zeva::local_bridge {
namespace {

using test::HttpServer;
using test::Reply;
using test::ScopedEnv;
using test::SeenRequest;
using namespace std::chrono_literals;

// The whole string has to be digits after at most one plus, and the number has to fit 16 bits.
// Anything else falls back to 17872 instead of being trimmed, wrapped or clamped: "65536" does not
// become 0 or 65535, and " 8080" is not read as 8080. Leading zeros are accepted and stay decimal,
// so "08080" is 8080.
TEST(PortaDaApiLocal, DigitsWithAnOptionalPlusElseTheDefault) {
  struct {
    std::optional<std::string_view> valor;
    uint16_t porta;
  } cases[] = {{std::nullopt, 17872}, {"", 17872},     {"abc", 17872},   {"65536", 17872}, {" 8080", 17872},
               {"8080 ", 17872},      {"-1", 17872},   {"++8080", 17872}, {"+", 17872},    {"8080", 8080},
               {"+8080", 8080},       {"65535", 65535}, {"08080", 8080}};
  for (const auto& c : cases) EXPECT_EQ(porta_da_api_local(c.valor), c.porta) << c.valor.value_or("<unset>");

  // The second ScopedEnv overrides the first for the same variable, and the URL follows within one
  // process, so the variable is read at each call and not kept from the first. The plus of "+9001"
  // ends in the parse and does not reach the URL.
  ScopedEnv unset(std::string(kVariavelDaPorta), std::nullopt);
  EXPECT_EQ(url_base_da_api_local(), "http://127.0.0.1:17872");
  ScopedEnv set(std::string(kVariavelDaPorta), "+9001");
  EXPECT_EQ(url_base_da_api_local(), "http://127.0.0.1:9001");
}

TEST(ApiLocalLimits, TheProgramUsesOneAndAHalfSecondsAndThirtyForTheSend) {
  EXPECT_EQ(kTimeoutDoCliente, 1500ms);
  EXPECT_EQ(kTimeoutDoEnvio, 30s);
  auto deps = api_local_do_programa(*Clock::real());
  EXPECT_EQ(deps.timeout, kTimeoutDoCliente);
  EXPECT_EQ(deps.timeout_do_envio, kTimeoutDoEnvio);
  auto c = config_do_cliente_local(deps.timeout);
  EXPECT_EQ(c.timeout, kTimeoutDoCliente);
  EXPECT_TRUE(c.no_proxy);
  EXPECT_EQ(c.redirects.max_requests, 1u);  // no redirect is ever followed
  EXPECT_FALSE(c.guard);
}

// A service on 127.0.0.1 whose port and token the environment names.
struct Bridge : ::testing::Test {
  // Member order matters. The port variable needs a server that already has its port, and the
  // token variable needs the directory, so srv and dir come before the ScopedEnv members.
  // Destruction runs in reverse, so the variables go before the server and the directory they
  // point to.
  HttpServer srv;
  test::TempDir dir;
  std::filesystem::path token_file = dir / "token";
  ScopedEnv port{std::string(kVariavelDaPorta), std::to_string(srv.port())};
  ScopedEnv token_path{std::string(kVariavelDoToken), token_file.string()};
  net::ClientCell cell;
  // The first limit is the shared client's and the second the send's. Both are long for a loopback
  // answer, so a test that needs a timeout has to shorten them itself.
  ApiLocal deps{&cell, Clock::real().get(), 2000ms, 5000ms};

  // The CRLF has to be stripped before the token becomes a header value: the HTTP client refuses a
  // value that contains a line break with "builder error".
  void SetUp() override { test::write_file(token_file, "segredo-123\r\n"); }
};

TEST_F(Bridge, SendsTheThreeRequestsAsTheServiceExpects) {
  srv.route("/saude", [](const SeenRequest&) { return Reply::ok("ok"); });
  srv.route("/pane", [](const SeenRequest&) { return Reply::ok(R"({"pane":"painel de vendas","x":1})", "application/json"); });
  srv.route("/enviar", [](const SeenRequest&) { return Reply::ok(R"({"id":42,"ok":true})", "application/json"); });

  auto saude = zeva_local_saude(deps);
  EXPECT_TRUE(saude.disponivel);
  EXPECT_FALSE(saude.detalhe);
  // The elapsed time differs from run to run, so it is copied from the result. The rest is exact:
  // the order of the keys, and an absent detail written as null rather than left out.
  EXPECT_EQ(to_json(saude).dump(), R"({"disponivel":true,"ms":)" + std::to_string(saude.ms) + R"(,"detalhe":null})");

  auto pane = zeva_local_pane("loja 1&2=ç", deps);
  ASSERT_TRUE(pane) << pane.error();
  EXPECT_EQ(*pane, "painel de vendas");

  // 9007199254740993 is 2^53 + 1, which a double cannot hold: it would round to 9007199254740992.
  // The id must therefore stay an integer all the way to the query string. The negative orgId
  // checks that the sign survives too.
  EnvioLocal envio{-7, 9007199254740993, "u 1/é", "loja 1", "olá\nmundo",
                   std::vector<AnexoLocal>{{"a.pdf", "QUJD"}, {"b b.png", ""}}};
  auto enviado = zeva_local_enviar(envio, deps);
  ASSERT_TRUE(enviado) << enviado.error();
  EXPECT_EQ(enviado->dump(), R"({"id":42,"ok":true})");

  // The three calls ran one after another, so the recorded requests are in call order: probe,
  // pane, send.
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/saude");
  EXPECT_FALSE(seen[0].header("x-qx-token"));  // the health probe carries no token

  EXPECT_EQ(seen[1].method, "GET");
  // The query is form-encoded. A space becomes +, while & and = are escaped so that they cannot
  // end the value or start another parameter, and ç travels as its two UTF-8 bytes, C3 A7.
  EXPECT_EQ(seen[1].target, "/pane?front=loja+1%262%3D%C3%A7");
  EXPECT_EQ(seen[1].header("x-qx-token"), "segredo-123");  // without the line end
  EXPECT_EQ(seen[1].body, "");

  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].target, "/enviar?orgId=-7&chatId=9007199254740993&userId=u+1%2F%C3%A9");
  EXPECT_EQ(seen[2].header("x-qx-token"), "segredo-123");
  EXPECT_EQ(seen[2].header("content-type"), "application/json");
  // In this raw literal \n is a backslash and an n, the JSON escape for the real line feed in the
  // message. The ids are in the query and not repeated here, and á is sent as plain UTF-8 without
  // escaping.
  EXPECT_EQ(seen[2].body,
            R"({"front":"loja 1","texto":"olá\nmundo","anexos":[{"nome":"a.pdf","base64":"QUJD"},{"nome":"b b.png","base64":""}]})");
  for (const auto& s : seen) {
    EXPECT_FALSE(s.header("proxy-authorization"));
    EXPECT_FALSE(s.tls);
  }
}

TEST_F(Bridge, AttachmentsAbsentAreNullAndAnEmptyListStaysEmpty) {
  srv.route("/enviar", [](const SeenRequest&) { return Reply::ok(""); });
  EnvioLocal envio{1, 2, "u", "f", "t", std::nullopt};
  auto sem = zeva_local_enviar(envio, deps);
  ASSERT_TRUE(sem) << sem.error();
  EXPECT_TRUE(sem->is_null());  // a 200 with an empty body answers null
  // An optional that holds an empty vector differs from an empty optional: the first is written as
  // [], the second as null.
  envio.anexos = std::vector<AnexoLocal>{};
  ASSERT_TRUE(zeva_local_enviar(envio, deps));
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"front":"f","texto":"t","anexos":null})");
  EXPECT_EQ(seen[1].body, R"({"front":"f","texto":"t","anexos":[]})");
}

TEST_F(Bridge, AnswersOfTheServiceBecomeThePagesAnswers) {
  // The routes read these two locals by reference at each request, so assigning one changes the
  // next answer without registering the route again. They have to outlive the last request of the
  // test.
  Reply pane_reply, enviar_reply;
  srv.route("/pane", [&](const SeenRequest&) { return pane_reply; });
  srv.route("/enviar", [&](const SeenRequest&) { return enviar_reply; });
  srv.route("/saude", [](const SeenRequest&) { return Reply::status_only(503); });

  struct {
    std::string body;
    std::string pane;
  } panes[] = {{R"({"pane":7})", ""}, {R"({"outro":"x"})", ""}, {R"(["pane"])", ""}, {R"({"pane":""})", ""},
               {R"({"pane":"a\u00e9"})", "aé"}};
  for (const auto& c : panes) {
    pane_reply = Reply::ok(c.body, "application/json");
    auto r = zeva_local_pane("f", deps);
    ASSERT_TRUE(r) << c.body << ": " << r.error();
    EXPECT_EQ(*r, c.pane) << c.body;
  }
  pane_reply = Reply::ok("<html>", "text/html");
  auto nao_json = zeva_local_pane("f", deps);
  ASSERT_FALSE(nao_json);
  EXPECT_TRUE(nao_json.error().starts_with("error decoding response body: ")) << nao_json.error();
  // A body the reader cannot take is the same decoding error, never a failure of the command.
  pane_reply = Reply::ok(R"({"pane":"x","n":1e400})", "application/json");
  // 1e400 is beyond the largest double, about 1.8e308. The number sits under a key the command
  // does not use, yet the document is refused as a whole and the good "pane" beside it is not
  // returned.
  auto enorme = zeva_local_pane("f", deps);
  ASSERT_FALSE(enorme);
  EXPECT_TRUE(enorme.error().starts_with("error decoding response body: ")) << enorme.error();
  pane_reply = Reply::status_only(401, R"({"erro":"token"})");
  // A pane error carries the status line alone. The JSON body of the 401 is dropped, while the
  // send below appends its body to the text.
  EXPECT_EQ(zeva_local_pane("f", deps).error(), "api local 401 Unauthorized");

  // The error of a send ends with the body as reparsed JSON. "pane!" is not JSON, so it shows as
  // null, and 599 has no standard reason phrase, so a placeholder takes its place.
  struct {
    Reply reply;
    std::string text;
  } envios[] = {{Reply::status_only(400, R"({"erro":"chat fechado"})"), R"(api local 400 Bad Request: {"erro":"chat fechado"})"},
                {Reply::status_only(500, "pane!"), "api local 500 Internal Server Error: null"},
                {Reply::status_only(599, "[1,2]"), "api local 599 <unknown status code>: [1,2]"}};
  for (const auto& c : envios) {
    enviar_reply = c.reply;
    auto r = zeva_local_enviar({1, 2, "u", "f", "t", std::nullopt}, deps);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  // After a 200 the message counts as sent even if the answer cannot be read, so the result is a
  // null value and not an error. The pane treats the same kind of body as a decoding error,
  // because there the body is the result.
  enviar_reply = Reply::ok("nao e json");
  auto corpo_texto = zeva_local_enviar({1, 2, "u", "f", "t", std::nullopt}, deps);
  ASSERT_TRUE(corpo_texto);
  EXPECT_TRUE(corpo_texto->is_null());

  auto saude = zeva_local_saude(deps);
  EXPECT_FALSE(saude.disponivel);
  EXPECT_EQ(saude.detalhe, "HTTP 503 Service Unavailable");
}

TEST(RespostasDaApiLocal, HostileTextIsADecodingErrorOrNull) {
  // The second document has a readable "pane" before the hostile part. Returning "p" from it would
  // mean trusting half a document, so the whole text must fail for the pane and become null for
  // the send.
  for (const char* documento : {R"({"pane":@})", R"({"pane":"p","outro":[@]})"}) {
    for (const auto& c : test::hostile_json(documento)) {
      SCOPED_TRACE(c.name);
      auto pane = pane_da_resposta(c.text);
      ASSERT_FALSE(pane) << *pane;
      EXPECT_TRUE(pane.error().starts_with("error decoding response body: ")) << pane.error();
      EXPECT_TRUE(valor_da_resposta(c.text).is_null());
    }
  }
}

// A custom header is not dropped when a redirect leaves the origin: the HTTP client's own tests
// see X-Outro arrive at the other server. x-qx-token would travel the same way, so not following
// at all is what keeps it here. Each 3xx is reported as an ordinary unsuccessful status, and the
// zero count on the other server is the proof.
TEST_F(Bridge, TheTokenNeverFollowsARedirect) {
  HttpServer outro;
  srv.route("/pane", [&](const SeenRequest&) { return Reply::redirect(302, outro.url("/pane?front=f")); });
  srv.route("/enviar", [&](const SeenRequest&) { return Reply::redirect(307, outro.url("/enviar")); });
  srv.route("/saude", [&](const SeenRequest&) { return Reply::redirect(301, outro.url("/saude")); });
  EXPECT_EQ(zeva_local_pane("f", deps).error(), "api local 302 Found");
  EXPECT_EQ(zeva_local_enviar({1, 2, "u", "f", "t", std::nullopt}, deps).error(),
            "api local 307 Temporary Redirect: null");
  EXPECT_EQ(zeva_local_saude(deps).detalhe, "HTTP 301 Moved Permanently");
  EXPECT_EQ(outro.request_count(), 0u);
}

TEST_F(Bridge, TokenFileProblemsAreAnsweredBeforeAnyRequest) {
  test::TempDir home;
  // Blank space on both sides, including the tab and the line breaks, must be trimmed to leave
  // "do-home".
  test::write_file(home / ".zeva-system/.qx-local-token", "\n  do-home \t\n");
  const std::string faltando = (dir / "nao-existe").string();
  // A lone E7 byte is ç in Latin-1, but in UTF-8 it opens a three-byte sequence that never comes,
  // so the file cannot be read as text.
  test::write_file(dir / "latin1", "senha\xe7");
  test::write_file(dir / "vazio", "");
  srv.route("/pane", [](const SeenRequest&) { return Reply::ok(R"({"pane":"p"})"); });

  // The rows fix the order of lookup: the token variable, then HOME, then USERPROFILE. A path that
  // is set but cannot be read is final: the first row fails although its HOME holds a good token.
  // An empty token file is no error, and the header goes out with an empty value.
  struct Caso {
    std::optional<std::string> token_path, home, userprofile;
    std::string answer;  // the error, or "token=<sent>"
  } casos[] = {
      {faltando, home.path().string(), std::nullopt,
       "token ilegível em " + faltando + ": No such file or directory (os error 2)"},
      {dir.path().string(), std::nullopt, std::nullopt,
       "token ilegível em " + dir.path().string() + ": Is a directory (os error 21)"},
      {(dir / "latin1").string(), std::nullopt, std::nullopt,
       "token ilegível em " + (dir / "latin1").string() + ": stream did not contain valid UTF-8"},
      {std::nullopt, std::nullopt, std::nullopt, "HOME/USERPROFILE não definido"},
      {std::nullopt, (dir / "sem-token").string(), std::nullopt,
       "token ilegível em " + (dir / "sem-token").string() +
           "/.zeva-system/.qx-local-token: No such file or directory (os error 2)"},
      {std::nullopt, home.path().string(), std::nullopt, "token=do-home"},
      {std::nullopt, std::nullopt, home.path().string(), "token=do-home"},
      {(dir / "vazio").string(), std::nullopt, std::nullopt, "token="},
  };
  for (const auto& c : casos) {
    ScopedEnv tp(std::string(kVariavelDoToken), c.token_path);
    ScopedEnv h("HOME", c.home);
    ScopedEnv up("USERPROFILE", c.userprofile);
    // The server keeps counting across the cases, so each one compares with the count at its own
    // start.
    const size_t antes = srv.request_count();
    auto pane = zeva_local_pane("f", deps);
    auto envio = zeva_local_enviar({1, 2, "u", "f", "t", std::nullopt}, deps);
    if (c.answer.starts_with("token=")) {
      ASSERT_TRUE(pane) << pane.error();
      // Both calls must have gone out, the pane first, which puts it at index antes. The send has
      // no route in this test, so its result is not checked here. In the other branch both fail
      // with the same text and the count stays put.
      ASSERT_EQ(srv.request_count(), antes + 2);
      EXPECT_EQ(srv.requests()[antes].header("x-qx-token"), c.answer.substr(6));
    } else {
      EXPECT_EQ(pane.error(), c.answer);
      EXPECT_EQ(envio.error(), c.answer);
      EXPECT_EQ(srv.request_count(), antes);
    }
  }
}

TEST(BridgeClosed, NobodyListeningIsAnAnswerNotAFailure) {
  uint16_t porta = 0;
  {
    // The server lives just long enough to get a port. Once the block closes it is gone, which
    // leaves a valid port number with nobody listening.
    HttpServer gone;
    porta = gone.port();
  }
  test::TempDir dir;
  // A readable token is needed here, or the pane and the send would stop at the token error before
  // trying to connect.
  test::write_file(dir / "t", "x");
  ScopedEnv port(std::string(kVariavelDaPorta), std::to_string(porta));
  ScopedEnv token(std::string(kVariavelDoToken), (dir / "t").string());
  net::ClientCell cell;
  ApiLocal deps{&cell, Clock::real().get(), 2000ms, 2000ms};

  auto saude = zeva_local_saude(deps);
  EXPECT_FALSE(saude.disponivel);
  const std::string url = "http://127.0.0.1:" + std::to_string(porta);
  ASSERT_TRUE(saude.detalhe);
  EXPECT_TRUE(saude.detalhe->starts_with("error sending request for url (" + url + "/saude)")) << *saude.detalhe;
  // A refused connection has to come back before the 2000 ms limit instead of waiting it out.
  EXPECT_LT(saude.ms, 2000u);
  auto pane = zeva_local_pane("f", deps);
  // The pane and the send put their own prefix before the client's text, while the probe above
  // gives that text bare in detalhe. The URL in the message includes the encoded query.
  EXPECT_TRUE(pane.error().starts_with("api local não respondeu: error sending request for url (" + url + "/pane?front=f)"))
      << pane.error();
  auto envio = zeva_local_enviar({1, 2, "u", "f", "t", std::nullopt}, deps);
  EXPECT_TRUE(envio.error().starts_with("api local não respondeu: ")) << envio.error();
}

TEST_F(Bridge, TheClientsLimitHoldsAndTheSendHasItsOwn) {
  // Short limits in place of 1.5 s and 30 s, in the same proportion of roles: the shared client's
  // limit stops the probe and the pane, the send's own limit lets it wait longer.
  deps.timeout = 150ms;
  // Limits go in before the first call, because the cell keeps the client it builds first. The 600
  // ms answers below fall between the two values: too late for 150, in time for 1500.
  deps.timeout_do_envio = 1500ms;
  auto lento = [](std::chrono::milliseconds d, std::string body) {
    return [d, body](const SeenRequest&) {
      Reply r = Reply::ok(body, "application/json");
      r.delay = d;
      return r;
    };
  };
  srv.route("/saude", lento(600ms, ""));
  srv.route("/pane", lento(600ms, R"({"pane":"p"})"));
  srv.route("/enviar", lento(600ms, R"({"ok":1})"));

  auto saude = zeva_local_saude(deps);
  EXPECT_FALSE(saude.disponivel);
  // The limit runs on libcurl's own clock, which counts whole milliseconds: it may end the wait up to
  // a couple of milliseconds before ours reads 150.
  EXPECT_GE(saude.ms, 148u);
  // Staying under the 600 ms delay shows that the limit ended the wait, not the arrival of the
  // answer.
  EXPECT_LT(saude.ms, 600u);
  auto pane = zeva_local_pane("f", deps);
  EXPECT_TRUE(pane.error().starts_with("api local não respondeu: ")) << pane.error();
  auto envio = zeva_local_enviar({1, 2, "u", "f", "t", std::nullopt}, deps);
  ASSERT_TRUE(envio) << envio.error();
  EXPECT_EQ(envio->dump(), R"({"ok":1})");

  // The send's limit still takes effect after the shared client exists. At 200 ms it is now below
  // the 600 ms delay, so the same route that has just answered times out.
  deps.timeout_do_envio = 200ms;
  auto atrasado = zeva_local_enviar({1, 2, "u", "f", "t", std::nullopt}, deps);
  EXPECT_TRUE(atrasado.error().starts_with("api local não respondeu: ")) << atrasado.error();
}

}  // namespace
}  // namespace zeva::local_bridge
