#include "cftv/enviar_partes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "cftv/destino_de_subida.hpp"
#include "cftv/video_pesado.hpp"
#include "core/args.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"

namespace zeva::cftv {
namespace {

constexpr std::string_view kForaDoArquivo = "parte fora do arquivo";

// One validated part.
struct ParteDoEnvio {
  net::Url url;
  uint32_t numero;
  uint64_t inicio;
  uint64_t tamanho;
};

// The addresses the guard checked, by host, for the requests to connect to.
using Verificados = std::map<std::string, net::DestinoVerificado>;

// Step by step, the parts of the request, in the order given; the first fault ends the call.
Result<std::vector<ParteDoEnvio>> validar_partes(const PedidoDeEnvio& p, uint64_t tamanho_do_arquivo) {
  std::vector<ParteDoEnvio> partes;
  for (const auto& u : p.urls) {
    if (!destino_de_subida_permitido(u.url)) return fail(std::string(kDestinoRecusado));
    if (p.parte_bytes < kParteMinima || p.parte_bytes > kParteMaxima) return fail(std::string(kForaDoArquivo));
    if (u.numero < 1 || u.numero > kNumeroMaximo) return fail(std::string(kForaDoArquivo));
    const uint64_t inicio = static_cast<uint64_t>(u.numero - 1) * p.parte_bytes;
    if (inicio >= tamanho_do_arquivo) return fail(std::string(kForaDoArquivo));
    auto url = TRY(net::Url::parse(u.url));
    partes.push_back({std::move(url), u.numero, inicio, std::min(p.parte_bytes, tamanho_do_arquivo - inicio)});
  }
  return partes;
}

// The guard over the first address of each host, in order, on the blocking pool; the first refusal
// is the answer.
Result<Verificados> verificar_hosts(Runtime& rt, net::UrlGuard& guarda, const std::vector<ParteDoEnvio>& partes) {
  std::vector<net::Url> uma_por_host;
  std::map<std::string, bool> vistos;
  for (const auto& p : partes)
    if (vistos.emplace(p.url.hostname(), true).second) uma_por_host.push_back(p.url);
  auto feito = rt.run_blocking([&]() -> Result<Verificados> {
    Verificados v;
    for (const auto& url : uma_por_host) v[url.hostname()] = TRY(guarda.validar(url));
    return v;
  });
  if (!feito) return fail(std::move(feito).error());
  return std::move(feito).value();
}

// The header as received, when it holds only visible ASCII and tabs.
std::string etag_de(const net::HttpResponse& r) {
  auto v = r.header("etag");
  if (!v) return "";
  for (unsigned char c : *v)
    if (c != '\t' && (c < 32 || c > 126)) return "";
  return *v;
}

// The client's error in the log: without the address's query, which carries the upload's signature.
std::string para_o_log(net::HttpError e) {
  if (auto q = e.url.find('?'); q != std::string::npos) e.url.erase(q);
  return e.describe();
}

// One part, at most two attempts. An error only for a part that could not be read or a client that
// could not be built; a part not sent is status 0.
Result<ParteEnviada> subir_parte(const ParteDoEnvio& parte, const std::string& caminho, RedeDasPartes& rede,
                                 const Result<std::shared_ptr<net::HttpClient>>& cliente, const Verificados& verificados,
                                 std::stop_token parar) {
  if (!cliente) return fail(cliente.error());
  for (int tentativa = 1;; ++tentativa) {
    UniqueFd fd(::open(caminho.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(fmt::format("a parte {} não foi lida do disco: {}", parte.numero, os_error_text(errno)));
    std::string erro_de_leitura;
    uint64_t enviado = 0;
    net::HttpRequest req(parte.url, "PUT");
    req.body_size = parte.tamanho;
    req.body_reader = [&](char* buf, size_t max) -> Result<size_t> {
      if (parar.stop_requested()) return fail(std::string(kCancelado));
      const uint64_t falta = parte.tamanho - enviado;
      if (falta == 0) return size_t{0};
      for (;;) {
        const ssize_t n = ::pread(fd.get(), buf, static_cast<size_t>(std::min<uint64_t>(max, falta)),
                                  static_cast<off_t>(parte.inicio + enviado));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) erro_de_leitura = os_error_text(errno);
        if (n == 0) erro_de_leitura = "o arquivo acabou antes do fim da parte";
        if (n <= 0) return fail(erro_de_leitura);
        enviado += static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
      }
    };
    req.timeout = tempo_da_parte(parte.tamanho, rede.tempo_minimo);
    req.on_body = [](std::string_view) { return true; };  // the storage's answer body is not kept
    req.stop = parar;  // a stopped upload drops its parts in flight, whatever phase they are in
    if (auto v = verificados.find(parte.url.hostname()); v != verificados.end()) req.checked = v->second;

    auto resposta = (*cliente)->send(std::move(req));
    if (!erro_de_leitura.empty())
      return fail(fmt::format("a parte {} não foi lida do disco: {}", parte.numero, erro_de_leitura));
    if (resposta) return ParteEnviada{parte.numero, static_cast<uint16_t>(resposta->status), etag_de(*resposta)};
    if (parar.stop_requested()) return fail(std::string(kCancelado));
    const auto& e = resposta.error();
    if (tentativa == 1 && !e.timed_out) {
      logf(Level::Warn, kLogVideoPesado, "[video-pesado] parte {}: {} — de novo", parte.numero, para_o_log(e));
      continue;
    }
    logf(Level::Warn, kLogVideoPesado, "[video-pesado] parte {} não subiu: {}", parte.numero, para_o_log(e));
    return ParteEnviada{parte.numero, 0, ""};
  }
}

// The parts in flight and their results, shared by the command and the pool threads that send them.
struct Lote {
  std::vector<ParteDoEnvio> partes;
  std::string caminho;
  std::shared_ptr<RedeDasPartes> rede;
  Result<std::shared_ptr<net::HttpClient>> cliente;
  Verificados verificados;
  std::stop_token parar;

  std::mutex mu;
  std::condition_variable cv;
  size_t proxima = 0;
  bool parado = false;
  std::vector<Result<ParteEnviada>> resultados;  // in the order the parts finished
};

// A sender: takes the next part while there is one, so that at most as many parts are in flight as
// there are senders.
void enviar_enquanto_houver(const std::shared_ptr<Lote>& lote) {
  for (;;) {
    size_t i;
    {
      std::lock_guard lk(lote->mu);
      if (lote->parado || lote->proxima >= lote->partes.size()) return;
      i = lote->proxima++;
    }
    auto r = subir_parte(lote->partes[i], lote->caminho, *lote->rede, lote->cliente, lote->verificados, lote->parar);
    std::lock_guard lk(lote->mu);
    lote->resultados.push_back(std::move(r));
    lote->cv.notify_all();
  }
}

Result<std::shared_ptr<net::HttpClient>> cliente_de_partes(RedeDasPartes& rede) {
  return rede.cliente.get([&rede]() -> Result<std::shared_ptr<net::HttpClient>> {
    net::HttpClientConfig cfg;
    cfg.redirects = net::RedirectPolicy::none();
    cfg.connect_timeout = rede.conexao;
    cfg.guard = rede.guarda;
    cfg.ca_file = rede.ca_file;
    auto c = net::HttpClient::build(std::move(cfg));
    if (!c) return fail(c.error().text());
    return std::move(c).value();
  });
}

}  // namespace

Result<UrlDaParte> ler_url_da_parte(const Json& v) {
  RecordReader r(v, "UrlDaParte", {"numero", "url"});
  TRY_VOID(r.check());
  UrlDaParte u;
  u.numero = TRY(r.u32("numero"));
  u.url = TRY(r.text("url"));
  return u;
}

std::shared_ptr<RedeDasPartes> RedeDasPartes::do_programa() {
  static const auto rede = [] {
    auto r = std::make_shared<RedeDasPartes>();
    r->guarda = net::GuardaDeRede::producao();
    return r;
  }();
  return rede;
}

std::chrono::milliseconds tempo_da_parte(uint64_t bytes, std::chrono::milliseconds minimo) {
  const auto pelo_tamanho = std::chrono::seconds(static_cast<int64_t>(bytes / 65'536));
  return std::max(minimo, std::chrono::duration_cast<std::chrono::milliseconds>(pelo_tamanho));
}

Result<std::vector<ParteEnviada>> enviar_partes(shell::EstadoDoVideoPesado& estado, Runtime& runtime,
                                                std::shared_ptr<RedeDasPartes> rede, PedidoDeEnvio pedido) {
  if (!id_valido(pedido.envio)) return fail(std::string(kIdInvalido));
  if (pedido.urls.empty() || pedido.urls.size() > kPartesPorLote) return fail("lote de partes inválido");
  const std::string caminho = TRY(arquivo_autorizado(estado, pedido.caminho));
  struct stat st {};
  if (::stat(caminho.c_str(), &st) != 0) return fail("o arquivo não abriu: " + os_error_text(errno));
  auto partes = TRY(validar_partes(pedido, static_cast<uint64_t>(st.st_size)));
  auto verificados = TRY(verificar_hosts(runtime, *rede->guarda, partes));

  auto trabalho = std::make_shared<Trabalho>(Trabalho::Tipo::Envio);
  registrar_trabalho(estado, pedido.envio, trabalho);
  auto lote = std::make_shared<Lote>();
  lote->partes = std::move(partes);
  lote->caminho = caminho;
  lote->cliente = cliente_de_partes(*rede);
  lote->rede = std::move(rede);
  lote->verificados = std::move(verificados);
  lote->parar = trabalho->parar.get_token();
  bool completo;
  {
    std::stop_callback ao_parar(lote->parar, [&lote] {
      std::lock_guard lk(lote->mu);
      lote->parado = true;
      lote->cv.notify_all();
    });
    const size_t remetentes = std::min(kPartesAoMesmoTempo, lote->partes.size());
    for (size_t i = 0; i < remetentes; ++i) runtime.blocking_pool().post([lote] { enviar_enquanto_houver(lote); });
    std::unique_lock lk(lote->mu);
    lote->cv.wait(lk, [&] { return lote->parado || lote->resultados.size() == lote->partes.size(); });
    completo = lote->resultados.size() == lote->partes.size();
  }
  esquecer_trabalho(estado, pedido.envio, *trabalho);
  // Parts still in flight after a stop end on their own within about a second: their requests watch
  // the same stop.
  if (!completo) return fail(std::string(kCancelado));

  std::lock_guard lk(lote->mu);
  std::vector<ParteEnviada> out;
  for (auto& r : lote->resultados) {
    if (!r) return fail(r.error());
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace zeva::cftv
