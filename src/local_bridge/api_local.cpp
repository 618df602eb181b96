#include "local_bridge/api_local.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"

namespace zeva::local_bridge {
namespace {

// An environment variable that is set and valid UTF-8.
std::optional<std::string> variavel(std::string_view nome) {
  // getenv needs a terminated string and a string_view does not promise one, hence the copy.
  const char* v = std::getenv(std::string(nome).c_str());
  if (!v || !is_utf8(v)) return std::nullopt;
  return std::string(v);
}

// application/x-www-form-urlencoded, as a URL's query pairs are written: a space becomes "+".
std::string form_encode(std::string_view s) {
  std::string out;
  // The bytes must be unsigned: "é" is C3 A9 and becomes "%C3%A9", while a negative char would
  // format with a minus sign.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// "{base}{path}?k=v&k=v", parsed; the error is the parser's text.
Result<net::Url> endereco(std::string_view path, std::initializer_list<std::pair<std::string_view, std::string>> query) {
  std::string texto = url_base_da_api_local() + std::string(path);
  // The first pair gets "?" and later ones "&"; an empty list adds neither, so the health URL ends
  // in "/saude".
  char sep = '?';
  for (const auto& [k, v] : query) {
    texto += sep;
    texto += form_encode(k);
    texto += '=';
    texto += form_encode(v);
    sep = '&';
  }
  return net::Url::parse(texto);
}

// "404 Not Found"; a code without a standard phrase says so.
std::string status_com_frase(uint16_t status) {
  std::string_view frase = net::reason_phrase(status);
  return fmt::format("{} {}", status, frase.empty() ? "<unknown status code>" : frase);
}

Result<std::string> ler_arquivo_de_token(const std::string& caminho) {
  auto ilegivel = [&](std::string_view porque) { return fmt::format("token ilegível em {}: {}", caminho, porque); };
  UniqueFd fd(::open(caminho.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(ilegivel(os_error_text(errno)));
  std::string texto;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal has not failed; it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ilegivel(os_error_text(errno)));
    if (n == 0) break;
    texto.append(buf, static_cast<size_t>(n));
  }
  // The check waits for the whole text because a multi-byte character may be split between two
  // 4096-byte reads.
  if (!is_utf8(texto)) return fail(ilegivel("stream did not contain valid UTF-8"));
  // An editor's final newline has to go: the client refuses a header value holding CR or LF as
  // "invalid header".
  return std::string(trim_ws(texto));
}

uint64_t ms_desde(const Clock& clock, SteadyTime inicio) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_steady() - inicio).count();
  // A negative difference cast to unsigned would read as an enormous duration, so it counts as 0.
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

}  // namespace

Result<AnexoLocal> ler_anexo_local(const Json& v) {
  RecordReader r(v, "AnexoLocal", {"nome", "base64"});
  TRY_VOID(r.check());
  if (v.is_array() && v.size() > 2) return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
  AnexoLocal a;
  a.nome = TRY(r.text("nome"));
  a.base64 = TRY(r.text("base64"));
  return a;
}

Result<std::vector<AnexoLocal>> ler_anexos_locais(const Json& v) {
  return jsonread::list<AnexoLocal>(v, ler_anexo_local);
}

uint16_t porta_da_api_local(std::optional<std::string_view> valor) {
  if (!valor) return kPortaPadrao;
  std::string_view s = *valor;
  // from_chars accepts no "+", so one is taken off here; "+8080" gives 8080, while "++8080" and
  // "-1" fall to the default.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return kPortaPadrao;
  uint16_t porta = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), porta);
  // Both tests are needed: "70000" is out of range for uint16_t, and "80a" parses as 80 but stops
  // before the end. "0" passes and is returned as 0.
  if (ec != std::errc() || end != s.data() + s.size()) return kPortaPadrao;
  return porta;
}

std::string url_base_da_api_local() {
  auto v = variavel(kVariavelDaPorta);
  // The view points into v, which outlives the call.
  return fmt::format("http://127.0.0.1:{}", porta_da_api_local(v ? std::optional<std::string_view>(*v) : std::nullopt));
}

Result<std::string> ler_token_local() {
  // A configured path is the only one tried: a missing file there is an error, not a reason to fall
  // back to the home folder.
  if (auto caminho = variavel(kVariavelDoToken)) return ler_arquivo_de_token(*caminho);
  auto home = variavel("HOME");
  if (!home) home = variavel("USERPROFILE");
  if (!home) return fail("HOME/USERPROFILE não definido");
  return ler_arquivo_de_token(fmt::format("{}/{}", *home, kTokenSobHome));
}

Json anexos_para_json(const std::optional<std::vector<AnexoLocal>>& anexos) {
  // Absent and empty stay distinct: no list gives null, an empty list gives [].
  if (!anexos) return nullptr;
  Json lista = Json::array();
  for (const auto& a : *anexos) lista.push_back(to_json(a));
  return lista;
}

net::HttpClientConfig config_do_cliente_local(std::chrono::milliseconds timeout) {
  net::HttpClientConfig c;
  c.timeout = timeout;
  c.no_proxy = true;
  c.redirects = net::RedirectPolicy::none();
  return c;
}

Result<std::shared_ptr<net::HttpClient>> cliente_da_api_local(const ApiLocal& deps) {
  // The cell runs this builder on its first call only, so the timeout of the first deps stays in
  // the client, and later deps with another timeout on the same cell do not change it. The cell
  // keeps errors as text, hence describe().
  return deps.cell->get([&]() -> Result<std::shared_ptr<net::HttpClient>> {
    auto r = net::HttpClient::build(config_do_cliente_local(deps.timeout));
    if (!r) return fail(r.error().describe());
    return std::move(r).value();
  });
}

SaudeDaApiLocal zeva_local_saude(const ApiLocal& deps) {
  const SteadyTime inicio = deps.clock->now_steady();
  auto client = cliente_da_api_local(deps);
  // Without a client nothing was sent, so the time is reported as 0 instead of measured.
  if (!client) return {false, 0, client.error()};
  auto url = endereco("/saude", {});
  if (!url) return {false, ms_desde(*deps.clock, inicio), url.error()};
  auto resp = (*client)->get(*url);
  if (!resp) return {false, ms_desde(*deps.clock, inicio), resp.error().describe()};
  if (resp->success()) return {true, ms_desde(*deps.clock, inicio), std::nullopt};
  return {false, ms_desde(*deps.clock, inicio), "HTTP " + status_com_frase(resp->status)};
}

Result<std::string> zeva_local_pane(const std::string& front, const ApiLocal& deps) {
  std::string token = TRY(ler_token_local());
  auto client = TRY(cliente_da_api_local(deps));
  net::HttpRequest req(TRY(endereco("/pane", {{"front", front}})));
  req.headers.push_back({std::string(kCabecalhoDoToken), std::move(token)});
  auto resp = client->send(std::move(req));
  // No answer and a bad status give different texts; the body is parsed only after a success
  // status.
  if (!resp) return fail("api local não respondeu: " + resp.error().describe());
  if (!resp->success()) return fail("api local " + status_com_frase(resp->status));
  return pane_da_resposta(resp->body);
}

Result<std::string> pane_da_resposta(std::string_view corpo) {
  auto j = json_parse(corpo);
  if (!j) return fail("error decoding response body: " + j.error());
  if (j->is_object()) {
    auto it = j->find("pane");
    if (it != j->end() && it->is_string()) return it->get<std::string>();
  }
  // Valid JSON without a text pane is not an error: {"pane": 5} and [] both give an empty string,
  // which a caller cannot tell from {"pane": ""}.
  return std::string();
}

Json valor_da_resposta(std::string_view corpo) { return json_parse(corpo).value_or(Json(nullptr)); }

Result<Json> zeva_local_enviar(const EnvioLocal& envio, const ApiLocal& deps) {
  std::string token = TRY(ler_token_local());
  auto client = TRY(cliente_da_api_local(deps));
  Json corpo = Json::object();
  corpo["front"] = envio.front;
  corpo["texto"] = envio.texto;
  corpo["anexos"] = anexos_para_json(envio.anexos);
  // The ids travel in the query; front, text and attachments go in the JSON body.
  net::HttpRequest req(TRY(endereco("/enviar", {{"orgId", std::to_string(envio.org_id)},
                                                {"chatId", std::to_string(envio.chat_id)},
                                                {"userId", envio.user_id}})),
                       "POST");
  req.headers.push_back({std::string(kCabecalhoDoToken), std::move(token)});
  req.headers.push_back({"content-type", "application/json"});
  req.body = json_dump(corpo);
  // A request's own timeout wins over the client's, so by default a send may take 30 s instead of
  // 1.5 s.
  req.timeout = deps.timeout_do_envio;
  auto resp = client->send(std::move(req));
  if (!resp) return fail("api local não respondeu: " + resp.error().describe());
  // A body that is not JSON (an empty one included) stands as null.
  Json valor = valor_da_resposta(resp->body);
  // The body is parsed before the status is tested because the error text carries it too: a 500
  // with an empty body ends in "500 Internal Server Error: null".
  if (!resp->success()) return fail(fmt::format("api local {}: {}", status_com_frase(resp->status), json_dump(valor)));
  return valor;
}

ApiLocal api_local_do_programa(Clock& clock) {
  // Static, so the pointer handed out stays valid after the return and each call shares one
  // client. The clock is only pointed to and must outlive the deps.
  static net::ClientCell cliente_http_local;
  ApiLocal d;
  d.cell = &cliente_http_local;
  d.clock = &clock;
  return d;
}

}  // namespace zeva::local_bridge
