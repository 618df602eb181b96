#include "cftv/cftv_movimento.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cftv/alerta_isapi.hpp"
#include "cftv/rede_da_loja.hpp"
#include "core/args.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace zeva::cftv {
namespace {

std::atomic<size_t> g_ativos{0};

// One HTTP connection to the recorder: the request written, then the response read through an
// 8192-byte buffer, by line (the head) or in chunks (the stream).
class ConexaoIsapi {
 public:
  explicit ConexaoIsapi(UniqueFd fd) : fd_(std::move(fd)), buf_(kBufferDeLinhas) {}

  // Unblocks a read in progress on another thread; the read then sees the end of the stream.
  void interromper() const { ::shutdown(fd_.get(), SHUT_RDWR); }

  // One line up to and including its LF (the last one may lack it); empty at the end of the stream.
  // A line that is not UTF-8, or longer than kMaxLinha, is a read failure.
  Result<std::string> linha() {
    std::string l;
    for (;;) {
      if (ini_ == fim_) {
        const size_t n = TRY(encher());
        if (n == 0) break;
      }
      const char* comeco = buf_.data() + ini_;
      const char* lf = static_cast<const char*>(std::memchr(comeco, '\n', fim_ - ini_));
      const size_t tomar = lf ? size_t(lf - comeco) + 1 : fim_ - ini_;
      if (l.size() + tomar > kMaxLinha) return fail("linha longa demais na resposta do gravador");
      l.append(comeco, tomar);
      ini_ += tomar;
      if (lf) break;
    }
    if (!is_utf8(l)) return fail("stream did not contain valid UTF-8");
    return l;
  }

  // Up to `max` bytes: what the buffer still holds first, then straight from the socket. 0 at the end.
  Result<size_t> ler(char* destino, size_t max) {
    if (ini_ < fim_) {
      const size_t n = std::min(max, fim_ - ini_);
      std::memcpy(destino, buf_.data() + ini_, n);
      ini_ += n;
      return n;
    }
    return receber(destino, max);
  }

 private:
  Result<size_t> encher() {
    ini_ = 0;
    fim_ = TRY(receber(buf_.data(), buf_.size()));
    return fim_;
  }
  Result<size_t> receber(char* destino, size_t max) {
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), destino, max, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      // The 90 s read timeout shows as EAGAIN on a blocking socket.
      return fail(os_error_text(errno));
    }
  }

  UniqueFd fd_;
  std::vector<char> buf_;
  size_t ini_ = 0, fim_ = 0;
};

// Opens the connection and writes the one request. `host` is the recorder's dotted address, written
// into the Host header as it is whatever the dialer does with the connection.
Result<ConexaoIsapi> enviar_pedido_isapi(const std::string& host, uint16_t porta,
                                         const std::optional<std::string>& autorizacao, const Discador& discador) {
  auto ip = ipv4_literal(host);
  if (!ip) return fail("endereço");
  auto fd = TRY(conectar_tcp({*ip, porta}, kLimiteDeConexao, discador).transform_error(
      [](const FalhaDeConexao& f) { return f.texto(); }));
  timeval tv{};
  tv.tv_sec = kLimiteDeLeitura.count();
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(os_error_text(errno));
  std::string pedido = fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: keep-alive\r\n", kCaminhoAlertStream, host, porta);
  if (autorizacao) pedido += fmt::format("Authorization: {}\r\n", *autorizacao);
  pedido += "\r\n";
  TRY_VOID(write_all(fd.get(), pedido));
  return ConexaoIsapi(std::move(fd));
}

// The probe: reads the head of the unauthenticated answer and keeps the last Digest challenge.
Result<std::optional<std::string>> sondar_desafio(ConexaoIsapi& c) {
  std::optional<std::string> desafio;
  size_t lidos = 0;
  for (;;) {
    const std::string l = TRY(c.linha());
    if (l.empty() || l == "\r\n") break;
    lidos += l.size();
    if (lidos > kMaxCabecalho) return fail("cabeçalho longo demais na resposta do gravador");
    constexpr std::string_view kNome = "www-authenticate:";
    if (l.size() >= kNome.size() && ascii_iequals(std::string_view(l).substr(0, kNome.size()), kNome) &&
        l.find("Digest") != std::string::npos) {
      desafio = std::string(trim_ws(std::string_view(l).substr(kNome.size())));
    }
  }
  return desafio;
}

uint64_t nanos_desde_1970(SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// The loop of one listener. Holds the application weakly: once it has ended, nobody can hear motion.
void movimento_listener_thread(std::weak_ptr<shell::AppCore> app, std::shared_ptr<Clock> clock, AlvoGravador alvo,
                               std::stop_token parar, Discador discador) {
  struct Contagem {
    Contagem() { ++g_ativos; }
    ~Contagem() { --g_ativos; }
  } contagem;
  Escuta escuta;
  escuta.clock = clock;
  escuta.discador = std::move(discador);
  escuta.emitir = [app](const MovimentoDetectado& m) {
    if (auto core = app.lock()) shell::AppHandle(std::move(core)).emit(kEventoMovimento, to_json(m));
  };
  uint32_t n = 0;
  while (!parar.stop_requested() && !app.expired()) {
    const SteadyTime inicio = clock->now_steady();
    (void)ler_alert_stream(alvo, escuta, parar);  // why a run ended is neither shown nor logged
    if (clock->now_steady() - inicio > kCorridaLonga) n = 0;
    clock->sleep_for(pausa_do_ouvinte(n), parar);
    if (n < UINT32_MAX) ++n;
  }
}

}  // namespace

Result<AlvoGravador> ler_alvo_gravador(const Json& v) {
  RecordReader r(v, "AlvoGravador", {"recorderId", "host", "portaHttp", "usuario", "senha"});
  TRY_VOID(r.check());
  AlvoGravador a;
  a.recorder_id = TRY(r.i64("recorderId"));
  a.host = TRY(r.text("host"));
  a.porta_http = TRY(r.u16("portaHttp"));
  a.usuario = TRY(r.text("usuario"));
  a.senha = TRY(r.text("senha"));
  return a;
}

std::chrono::seconds pausa_do_ouvinte(uint32_t n) {
  return std::min(std::chrono::seconds(int64_t{1} << (std::min<uint32_t>(n, 5) + 1)), std::chrono::seconds(60));
}

size_t ouvintes_de_movimento_ativos() { return g_ativos.load(); }

Result<void> ler_alert_stream(const AlvoGravador& alvo, const Escuta& escuta, std::stop_token parar) {
  auto ip = ipv4_da_rede_local(alvo.host);
  if (!ip) return fail(std::string(kErroGravadorForaDaLoja));
  const std::string host = ip->to_string();

  std::optional<std::string> desafio;
  {
    auto sonda = TRY(enviar_pedido_isapi(host, alvo.porta_http, std::nullopt, escuta.discador));
    std::stop_callback interromper(parar, [&sonda] { sonda.interromper(); });
    desafio = TRY(sondar_desafio(sonda));
  }
  if (parar.stop_requested()) return {};  // no credentials go out after a stop

  std::string autorizacao;
  if (desafio) {
    auto digest = autorizacao_digest(*desafio, alvo.usuario, alvo.senha,
                                     cnonce_de(nanos_desde_1970(escuta.clock->now_system())));
    if (!digest) return fail("desafio Digest ilegível");
    autorizacao = std::move(*digest);
  } else {
    autorizacao = autorizacao_basic(alvo.usuario, alvo.senha);
  }

  auto conexao = TRY(enviar_pedido_isapi(host, alvo.porta_http, autorizacao, escuta.discador));
  std::stop_callback interromper(parar, [&conexao] { conexao.interromper(); });
  const std::string status = TRY(conexao.linha());
  if (status.find(" 200") == std::string::npos) return fail(fmt::format("alertStream recusou: {}", trim_ws(status)));

  // The rest of the head enters the stream text like the body: only alerts are taken out of it.
  FluxoDeAlertas fluxo;
  std::vector<char> pedaco(kPedacoDeLeitura);
  while (!parar.stop_requested()) {
    const size_t n = TRY(conexao.ler(pedaco.data(), pedaco.size()));
    if (n == 0) {
      if (parar.stop_requested()) break;  // the stop shut the socket down
      return fail("alertStream fechou");
    }
    for (const auto& alerta : fluxo.receber(std::string_view(pedaco.data(), n))) {
      if (auto canal = canal_do_movimento(alerta)) escuta.emitir({alvo.recorder_id, *canal});
    }
  }
  return {};
}

Result<void> movimento_ouvir(const shell::AppHandle& app, shell::EstadoMovimento& estado, AlvoGravador alvo) {
  if (!ipv4_da_rede_local(alvo.host)) return fail(std::string(kErroGravadorForaDaLoja));
  // The user name goes into the Digest header between quotes: a line break there would split the
  // request.
  if (tem_caractere_de_controle(alvo.usuario)) return fail(std::string(kErroUsuarioComControle));

  std::stop_source novo;
  {
    std::lock_guard lk(estado.mu);
    auto [it, inserido] = estado.ouvintes.try_emplace(alvo.recorder_id, novo);
    if (!inserido) {
      it->second.request_stop();  // the old listener ends by itself
      it->second = novo;
    }
  }

  Discador discador;
  if (auto ambiente = app.try_state<AmbienteDoMovimento>()) discador = ambiente->discador;
  const int64_t id = alvo.recorder_id;
  try {
    std::thread(movimento_listener_thread, std::weak_ptr<shell::AppCore>(app.core()), app.runtime().clock_ptr(),
                std::move(alvo), novo.get_token(), std::move(discador))
        .detach();
  } catch (const std::exception& e) {
    {
      std::lock_guard lk(estado.mu);
      if (auto it = estado.ouvintes.find(id); it != estado.ouvintes.end() && it->second == novo) estado.ouvintes.erase(it);
    }
    return fail(fmt::format("o ouvinte de movimento não iniciou: {}", e.what()));
  }
  return {};
}

void movimento_parar(shell::EstadoMovimento& estado, int64_t recorder_id) {
  std::lock_guard lk(estado.mu);
  auto it = estado.ouvintes.find(recorder_id);
  if (it == estado.ouvintes.end()) return;
  it->second.request_stop();
  estado.ouvintes.erase(it);
}

}  // namespace zeva::cftv
