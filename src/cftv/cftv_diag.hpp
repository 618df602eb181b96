// The LAN diagnosis (`cftv_lan_diagnose`): from the store's computer, does each camera or recorder the
// page names answer on its TCP port, and which public address does the store's connection show to
// the internet? It probes only private IPv4 addresses in the computer's own /24 network (the validated
// numeric address is what it connects to; the page's text is never resolved), at most once every
// 10 s across the process, and asks three public what-is-my-address services over HTTPS through the
// program's guarded HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cftv/conexao_tcp.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "net/ip_address.hpp"
#include "net/rede_segura.hpp"
#include "shell/app.hpp"

namespace zeva::cftv {

inline constexpr size_t kMaxAlvosDoDiagnostico = 8;
inline constexpr std::chrono::seconds kIntervaloDoDiagnostico{10};
inline constexpr std::chrono::seconds kLimiteDoIpPublico{6};
// The body of a lookup service is read up to this cap (an address is at most 45 bytes).
inline constexpr uint64_t kMaxCorpoDoIpPublico = 4096;
inline constexpr size_t kMaxIpPublico = 45;

// One element of `targets`: an object, or an array of the three values in this order.
struct DiagTarget {
  std::string label;
  std::string host;
  uint16_t port = 0;
};
Result<DiagTarget> ler_diag_target(const Json& v);

struct ResultadoDaSonda {
  std::string label;
  std::string host;  // as the page sent it
  uint16_t port = 0;
  bool ok = false;   // the TCP connection was made
  uint64_t ms = 0;   // whole milliseconds the probe took
  std::string detail;
};
constexpr auto record_fields(std::type_identity<ResultadoDaSonda>) {
  return std::tuple{field("label", &ResultadoDaSonda::label), field("host", &ResultadoDaSonda::host),
                    field("port", &ResultadoDaSonda::port),   field("ok", &ResultadoDaSonda::ok),
                    field("ms", &ResultadoDaSonda::ms),       field("detail", &ResultadoDaSonda::detail)};
}

struct ResultadoDoDiagnostico {
  std::vector<ResultadoDaSonda> targets;
  std::optional<std::string> public_ip;
  std::optional<std::string> public_ip_error;  // the last failed lookup's; none once one succeeded
  bool public_ip_is_cgnat_range = false;
};
constexpr auto record_fields(std::type_identity<ResultadoDoDiagnostico>) {
  return std::tuple{field("targets", &ResultadoDoDiagnostico::targets),
                    field("public_ip", &ResultadoDoDiagnostico::public_ip),
                    field("public_ip_error", &ResultadoDoDiagnostico::public_ip_error),
                    field("public_ip_is_cgnat_range", &ResultadoDoDiagnostico::public_ip_is_cgnat_range)};
}

// The process-wide rate limit: the start of the last accepted diagnosis.
class LimiteDoDiagnostico {
 public:
  // Records `agora` as the start unless the last one was less than 10 s before; then the refusal.
  Result<void> registrar(SteadyTime agora);

 private:
  std::mutex mu_;
  std::optional<SteadyTime> ultimo_;
};
LimiteDoDiagnostico& ultimo_diagnostico_lan();

// What the diagnosis uses from outside. The program registers none and gets the machine's own LAN
// address, the three public services, the production guard and the process's rate limit; a test
// manages one as a state of its application (every member left empty keeps the program's).
struct AmbienteDoDiagnostico {
  std::function<std::optional<net::IpAddress>()> ip_local;
  std::vector<std::string> servicos;
  std::shared_ptr<net::UrlGuard> guarda;
  std::optional<std::string> ca_file;
  Discador discador;
  std::shared_ptr<LimiteDoDiagnostico> limite;
};

// The public what-is-my-address services, in the order they are asked.
const std::vector<std::string>& servicos_de_ip_publico();

// The probe's connect timeout: 4000 ms without timeoutMs, else timeoutMs clamped to 500..15000.
std::chrono::milliseconds timeout_da_sonda(std::optional<uint64_t> timeout_ms);

// The computer's IPv4 address on the LAN: the local address of a UDP socket connected (nothing is
// sent) to a public DNS resolver. None without a route or with an IPv6 address.
std::optional<net::IpAddress> ip_local_da_maquina();

// The target's address, or the refusal text: not an IPv4 literal, outside the private ranges,
// outside the local /24, port 0 (tested in this order).
Result<net::IpAddress> validar_alvo_lan(const DiagTarget& alvo, const net::IpAddress& local);

// One TCP probe of `endereco` (the validated address of `alvo`) within `timeout`.
ResultadoDaSonda sondar_alvo(const DiagTarget& alvo, const net::IpAddress& endereco, std::chrono::milliseconds timeout,
                             const Discador& discador = {});

// True for a text whose first two dot-separated fields read as bytes 100 and 64..127 (100.64/10).
bool ip_publico_em_cgnat(std::string_view texto);

struct IpPublico {
  std::optional<std::string> ip;
  std::optional<std::string> erro;
};
// Asks each service in order until one answers 2xx with a non-empty address of at most 45 bytes. The
// error is the HTTP client's when it cannot be built.
Result<IpPublico> consultar_ip_publico(const std::vector<std::string>& servicos, std::shared_ptr<net::UrlGuard> guarda,
                                       std::optional<std::string> ca_file);

// The whole command after its arguments are read.
Result<ResultadoDoDiagnostico> cftv_lan_diagnose_futuro(const shell::AppHandle& app, const std::vector<DiagTarget>& alvos,
                                                        std::optional<uint64_t> timeout_ms);

}  // namespace zeva::cftv
