// The motion listener: for each recorder the page names, one OS thread holds the recorder's alert
// stream open over plain HTTP (a probe without credentials reads the Digest challenge; the second
// request carries Digest or Basic), splits the stream into alerts and sends the event
// "cftv-movimento" for every motion alert. When a run ends for any reason the thread starts another
// after a growing pause (2, 4, 8, 16, 32, then 60 s; back to 2 s after a run that lasted more than
// 300 s), until the page stops the listener.
//
// The listener speaks HTTP over its own socket rather than through the program's HTTP client: it
// needs the raw head of the probe's 401, then reads one response body for as long as the recorder
// keeps it open, in bounded chunks, with a stop that must interrupt a blocked read.
//
// Stopping: EstadoMovimento keeps a stop source per recorder. A stop request (cftv_pc_parar_movimento,
// or a new cftv_pc_ouvir_movimento for the same recorder) ends the listener's pause at once and
// interrupts its read (the socket is shut down), so an old listener does not outlive its stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cftv/conexao_tcp.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"
#include "shell/states.hpp"

namespace zeva::cftv {

inline constexpr std::string_view kEventoMovimento = "cftv-movimento";
inline constexpr std::string_view kErroGravadorForaDaLoja = "gravador precisa de IP da rede da loja";
inline constexpr std::string_view kErroUsuarioComControle = "usuario do gravador com caractere de controle";

inline constexpr std::chrono::seconds kLimiteDeConexao{5};
inline constexpr std::chrono::seconds kLimiteDeLeitura{90};
// A run longer than this (exactly 300 s does not count) resets the pause to 2 s.
inline constexpr std::chrono::seconds kCorridaLonga{300};
inline constexpr size_t kBufferDeLinhas = 8192;
inline constexpr size_t kPedacoDeLeitura = 16'384;
// One line of a response head, and the probe's whole head, at most (a recorder that sends an endless
// head ends the run instead of growing memory).
inline constexpr size_t kMaxLinha = 16'384;
inline constexpr size_t kMaxCabecalho = 65'536;

// The argument `alvo`: an object, or an array of the five values in this order.
struct AlvoGravador {
  int64_t recorder_id = 0;
  std::string host;      // the recorder's IPv4 address
  uint16_t porta_http = 0;
  std::string usuario;
  std::string senha;
};
Result<AlvoGravador> ler_alvo_gravador(const Json& v);

// Payload of "cftv-movimento".
struct MovimentoDetectado {
  int64_t recorder_id = 0;
  uint32_t canal = 0;
};
constexpr auto record_fields(std::type_identity<MovimentoDetectado>) {
  return std::tuple{field("recorderId", &MovimentoDetectado::recorder_id), field("canal", &MovimentoDetectado::canal)};
}

// What a listener uses from outside. The program registers none (the recorder itself, the program's
// clock); a test manages one as a state of its application to reach its loopback recorder.
struct AmbienteDoMovimento {
  Discador discador;
};

// What one run needs besides the recorder: the clock (the Digest client nonce), the dialer, and where
// motion goes.
struct Escuta {
  std::shared_ptr<Clock> clock;
  Discador discador;
  std::function<void(const MovimentoDetectado&)> emitir;
};

// cftv_pc_ouvir_movimento: checks the address, replaces (and stops) an earlier listener of the same
// recorder, and starts the listener thread.
Result<void> movimento_ouvir(const shell::AppHandle& app, shell::EstadoMovimento& estado, AlvoGravador alvo);
// cftv_pc_parar_movimento: stops the recorder's listener, if any.
void movimento_parar(shell::EstadoMovimento& estado, int64_t recorder_id);

// One run of the alert stream; success when it saw the stop request, otherwise why it ended.
Result<void> ler_alert_stream(const AlvoGravador& alvo, const Escuta& escuta, std::stop_token parar);

// The pause after the n-th consecutive short run (n from 0): min(2^(min(n, 5) + 1), 60) seconds.
std::chrono::seconds pausa_do_ouvinte(uint32_t n);

// Listener threads alive in this process (they end by themselves once stopped).
size_t ouvintes_de_movimento_ativos();

}  // namespace zeva::cftv
