/*
 * Checks from this computer whether the given LAN devices accept a TCP connection, and which
 * public address the internet sees. cftv_lan_diagnose_futuro runs the steps in order: argument
 * limits, rate limit, local address, validation of every target, probes, then the public lookup.
 * The validated addresses travel in a list parallel to the targets, and the probes connect to
 * those and not to the page's text. A device that does not answer is a result, not an error of the
 * command.
 */
#include "cftv/cftv_diag.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "cftv/rede_da_loja.hpp"
#include "core/args.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace zeva::cftv {
namespace {

// Where the UDP socket is pointed to learn the local address (no datagram is sent).
constexpr const char* kResolverPublico = "8.8.8.8";
constexpr uint16_t kPortaDoResolver = 53;

}  // namespace

Result<DiagTarget> ler_diag_target(const Json& v) {
  RecordReader r(v, "DiagTarget", {"label", "host", "port"});
  TRY_VOID(r.check());
  DiagTarget t;
  t.label = TRY(r.text("label"));
  t.host = TRY(r.text("host"));
  t.port = TRY(r.u16("port"));
  return t;
}

// The lock makes the test and the update one step, so two simultaneous calls cannot both pass. A
// refusal leaves ultimo_ alone and so does not lengthen the wait: after a start at 0 s, a call at
// 9 s is refused and one at 10 s is accepted.
Result<void> LimiteDoDiagnostico::registrar(SteadyTime agora) {
  std::lock_guard lk(mu_);
  if (ultimo_ && agora - *ultimo_ < kIntervaloDoDiagnostico)
    return fail(fmt::format("diagnostico LAN roda no maximo 1x a cada {}s — aguarde", kIntervaloDoDiagnostico.count()));
  ultimo_ = agora;
  return {};
}

// The static local is built on first use and is the same object for every caller, which makes the
// limit process-wide.
LimiteDoDiagnostico& ultimo_diagnostico_lan() {
  static LimiteDoDiagnostico limite;
  return limite;
}

const std::vector<std::string>& servicos_de_ip_publico() {
  static const std::vector<std::string> servicos = {"https://api.ipify.org", "https://icanhazip.com",
                                                    "https://ifconfig.me/ip"};
  return servicos;
}

std::chrono::milliseconds timeout_da_sonda(std::optional<uint64_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::milliseconds(4000);
  // For example, 100 becomes 500 and 60000 becomes 15000.
  return std::chrono::milliseconds(std::clamp<uint64_t>(*timeout_ms, 500, 15000));
}

std::optional<net::IpAddress> ip_local_da_maquina() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in qualquer{};
  qualquer.sin_family = AF_INET;
  // Binds to any local address and port 0, leaving both for the system to choose.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&qualquer), sizeof qualquer) != 0) return std::nullopt;
  sockaddr_in resolver{};
  resolver.sin_family = AF_INET;
  resolver.sin_port = htons(kPortaDoResolver);
  ::inet_pton(AF_INET, kResolverPublico, &resolver.sin_addr);
  // On a UDP socket, connect only picks the route and with it the source address, which
  // getsockname then reads back. With no route it fails, and the caller gets no address.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&resolver), sizeof resolver) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  auto ip = net::IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&local));
  if (!ip || !ip->is_v4()) return std::nullopt;
  return ip;
}

Result<net::IpAddress> validar_alvo_lan(const DiagTarget& alvo, const net::IpAddress& local) {
  auto ip = ipv4_literal(trim_ws(alvo.host));
  if (!ip)
    return fail(fmt::format("'{}': o alvo tem de ser um IP privado literal (ex: 192.168.15.103), nao hostname", alvo.host));
  const std::string texto = ip->to_string();
  if (!ipv4_privado(*ip))
    return fail(fmt::format(
        "'{}': fora das faixas privadas (10/8, 172.16/12, 192.168/16) — o diagnostico LAN nao sonda a internet", texto));
  const auto o = ip->octets(), l = local.octets();
  if (o[0] != l[0] || o[1] != l[1] || o[2] != l[2])
    return fail(fmt::format("'{}': fora da sub-rede desta maquina ({}.{}.{}.0/24) — o diagnostico LAN cobre so a rede "
                            "local; outra VLAN/VPN fica com o teste externo do servidor",
                            texto, l[0], l[1], l[2]));
  if (alvo.port == 0) return fail(fmt::format("'{}': porta 0 invalida", texto));
  return *ip;
}

// Failures are returned inside the record, with ok false and the reason in detail, so one dead
// device does not stop the probes of the others.
ResultadoDaSonda sondar_alvo(const DiagTarget& alvo, const net::IpAddress& endereco, std::chrono::milliseconds timeout,
                             const Discador& discador) {
  // Real elapsed time: this measures the network, not a deadline of the program.
  const auto inicio = std::chrono::steady_clock::now();
  ResultadoDaSonda r;
  r.label = alvo.label;
  r.host = alvo.host;
  r.port = alvo.port;
  auto conexao = conectar_tcp({endereco, alvo.port}, timeout, discador);
  if (conexao) {
    r.ok = true;
    r.detail = "conectou";  // the connection closes here; nothing is sent
  } else {
    // A refusal and a timeout tell the user different things: the first proves that something
    // answered at the address, the second that nothing came back in time. Other errors get a
    // general verdict, and the system's own text follows in each case.
    const int e = conexao.error().erro;
    const char* veredito = e == ECONNREFUSED ? "recusado — o host respondeu: a rota existe, mas nada escuta nessa porta"
                           : e == ETIMEDOUT  ? "timeout — pacote não voltou (aparelho desligado, IP errado ou firewall interno)"
                                             : "falha de conexão";
    r.detail = fmt::format("{} ({})", veredito, conexao.error().texto());
  }
  r.ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio).count());
  return r;
}

bool ip_publico_em_cgnat(std::string_view texto) {
  // Reads one field as a number from 0 to 255. One leading "+" is dropped, but a second sign, an
  // empty field, trailing characters or an overflow such as "256" give nothing.
  auto byte = [](std::string_view f) -> std::optional<uint8_t> {
    if (!f.empty() && f.front() == '+') f.remove_prefix(1);
    if (f.empty() || f.front() == '+' || f.front() == '-') return std::nullopt;
    uint8_t v = 0;
    auto [fim, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (ec != std::errc() || fim != f.data() + f.size()) return std::nullopt;
    return v;
  };
  const size_t p1 = texto.find('.');
  if (p1 == std::string_view::npos) return false;
  const std::string_view resto = texto.substr(p1 + 1);
  const auto a = byte(texto.substr(0, p1));
  const auto b = byte(resto.substr(0, resto.find('.')));
  return a && b && *a == 100 && *b >= 64 && *b <= 127;
}

Result<IpPublico> consultar_ip_publico(const std::vector<std::string>& servicos, std::shared_ptr<net::UrlGuard> guarda,
                                       std::optional<std::string> ca_file) {
  net::HttpClientConfig cfg;
  cfg.timeout = kLimiteDoIpPublico;
  cfg.guard = std::move(guarda);
  cfg.ca_file = std::move(ca_file);
  cfg.body_cap = kMaxCorpoDoIpPublico;
  auto cliente = TRY(net::HttpClient::build(std::move(cfg)).transform_error([](const net::HttpError& e) { return e.describe(); }));

  IpPublico r;
  // Each failure overwrites erro and moves on, so when all fail the last one is reported. An empty
  // list leaves both ip and erro unset.
  for (const auto& servico : servicos) {
    auto url = net::Url::parse(servico);
    if (!url) {
      r.erro = fmt::format("{}: {}", servico, url.error());
      continue;
    }
    auto resposta = cliente->get(*url);
    if (!resposta) {
      r.erro = fmt::format("{}: {}", servico, resposta.error().describe());
      continue;
    }
    if (!resposta->success()) {
      r.erro = fmt::format("{}: HTTP {} {}", servico, resposta->status, resposta->reason);
      continue;
    }
    // `ip` is a view into `corpo`, which must stay alive until the copy below. Trimming removes
    // the line break that a plain-text answer may end with.
    const std::string corpo = resposta->text();
    const std::string_view ip = trim_ws(corpo);
    if (ip.empty() || ip.size() > kMaxIpPublico) {
      r.erro = fmt::format("{}: resposta vazia", servico);
      continue;
    }
    r.ip = std::string(ip);
    // Clears the failure of an earlier service, so a success never carries an error.
    r.erro.reset();
    break;
  }
  return r;
}

Result<ResultadoDoDiagnostico> cftv_lan_diagnose_futuro(const shell::AppHandle& app, const std::vector<DiagTarget>& alvos,
                                                        std::optional<uint64_t> timeout_ms) {
  const auto timeout = timeout_da_sonda(timeout_ms);
  if (alvos.empty()) return fail("nenhum alvo informado");
  if (alvos.size() > kMaxAlvosDoDiagnostico)
    return fail(fmt::format("no maximo {} alvos por diagnostico", kMaxAlvosDoDiagnostico));

  AmbienteDoDiagnostico amb;
  // Copies the managed environment; its empty members are replaced one by one where they are used
  // below.
  if (auto a = app.try_state<AmbienteDoDiagnostico>()) amb = *a;
  LimiteDoDiagnostico& limite = amb.limite ? *amb.limite : ultimo_diagnostico_lan();
  // Refusals after this point still count as the last start.
  TRY_VOID(limite.registrar(app.clock().now_steady()));

  const auto local = amb.ip_local ? amb.ip_local() : ip_local_da_maquina();
  if (!local) return fail("nao foi possivel descobrir o IP desta maquina na LAN (sem rede?) — diagnostico recusado");
  std::vector<net::IpAddress> enderecos;
  // All targets are validated before the first probe, so one bad target refuses the whole request
  // and no connection is made. This also keeps enderecos[i] matched to alvos[i].
  for (const auto& alvo : alvos) enderecos.push_back(TRY(validar_alvo_lan(alvo, *local)));

  // One blocking-pool thread probes the targets one after another.
  auto sondas = app.runtime().run_blocking([&] {
    std::vector<ResultadoDaSonda> out;
    // Because the probes run in sequence, their timeouts add up: eight silent targets take about
    // 32 s at the default 4000 ms, and about 120 s at the 15000 ms maximum.
    for (size_t i = 0; i < alvos.size(); ++i) out.push_back(sondar_alvo(alvos[i], enderecos[i], timeout, amb.discador));
    return out;
  });
  if (!sondas) return fail(fmt::format("falha ao executar sondas: {}", sondas.error()));

  ResultadoDoDiagnostico r;
  r.targets = std::move(sondas).value();
  // Failed lookups arrive inside the value and leave the probe results intact; only a client that
  // cannot be built ends the command with an error here.
  const auto publico = TRY(consultar_ip_publico(amb.servicos.empty() ? servicos_de_ip_publico() : amb.servicos,
                                                amb.guarda ? amb.guarda : net::GuardaDeRede::producao(), amb.ca_file));
  r.public_ip = publico.ip;
  r.public_ip_error = publico.erro;
  // Without a public address this stays false, so false alone does not prove that the address is
  // outside the range.
  r.public_ip_is_cgnat_range = r.public_ip && ip_publico_em_cgnat(*r.public_ip);
  return r;
}

}  // namespace zeva::cftv
