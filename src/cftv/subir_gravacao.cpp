/*
 * Sends one camera file, a recording or a piece of the live view, to a storage URL with a PUT and
 * returns the HTTP status. subir_arquivo_da_camera checks the name and the destination before it
 * opens the file, then streams it through CorpoDoArquivo with the client kept in RedeDeSubida. The
 * file stays open from the size check to the end of the transfer, so the size announced and the
 * bytes sent come from the same file. A recording is deleted after a successful answer; live view
 * files are left alone.
 */
#include "cftv/subir_gravacao.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cftv/destino_de_subida.hpp"
#include "cftv/gravacao_nuvem.hpp"
#include "cftv/nomes_de_gravacao.hpp"
#include "cftv/visao_hls.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "net/validar_bloqueante.hpp"

namespace zeva::cftv {
namespace fs = std::filesystem;
namespace {

bool nome_valido(TipoDeSubida tipo, std::string_view arquivo) {
  return tipo == TipoDeSubida::Gravacao ? nome_de_gravacao_valido(arquivo) : nome_hls_valido(arquivo);
}

fs::path pasta_do_tipo(TipoDeSubida tipo, const fs::path& dados, int64_t camera_id) {
  return tipo == TipoDeSubida::Gravacao ? pasta_nuvem_da_camera(dados, camera_id) : pasta_hls_da_camera(dados, camera_id);
}

Result<std::shared_ptr<net::HttpClient>> cliente_de_subida(RedeDeSubida& rede) {
  return rede.cliente.get([&rede]() -> Result<std::shared_ptr<net::HttpClient>> {
    net::HttpClientConfig cfg;
    // The checks cover only the URL that was asked for; a redirect followed here would lead to a
    // destination that destino_de_subida_permitido has not seen.
    cfg.redirects = net::RedirectPolicy::none();
    cfg.guard = rede.guarda;
    cfg.ca_file = rede.ca_file;
    auto c = net::HttpClient::build(std::move(cfg));
    if (!c) return fail(c.error().text());
    return std::move(c).value();
  });
}

// The file as the request's body, read piece by piece as the transfer asks for it: never the whole
// file in memory. A file that shrinks while it goes ends the transfer with an error.
struct CorpoDoArquivo {
  UniqueFd fd;
  uint64_t tamanho = 0;
  uint64_t enviado = 0;

  Result<size_t> ler(char* buf, size_t max) {
    // Reads at most up to the size taken at opening, so a file that grows meanwhile still sends
    // exactly what was announced. With 10 bytes and a buffer of 8, the calls return 8, 2 and then
    // 0 for the end.
    const uint64_t falta = tamanho - enviado;
    if (falta == 0) return size_t{0};
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, static_cast<size_t>(std::min<uint64_t>(max, falta)));
      // A signal that interrupts the read before any byte arrives is no failure; the read is tried
      // again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error_text(errno));
      if (n == 0) return fail("o arquivo acabou antes do fim");
      enviado += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
  }
};

Result<std::shared_ptr<CorpoDoArquivo>> abrir(const fs::path& caminho) {
  // The name passed its rule, so it names a file of this folder; a link put in its place is not followed.
  auto fd = open_fd(caminho.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!fd) return fail("arquivo sumiu: " + os_error_text(errno));
  struct stat st {};
  // Asks the open descriptor and not the path, so type and size belong to the file that will be
  // read even if the name is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return fail("arquivo sumiu: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("arquivo sumiu: " + os_error_text(EISDIR));
  auto corpo = std::make_shared<CorpoDoArquivo>();
  corpo->fd = std::move(fd).value();
  corpo->tamanho = static_cast<uint64_t>(st.st_size);
  return corpo;
}

}  // namespace

std::shared_ptr<RedeDeSubida> RedeDeSubida::do_programa() {
  // Built on the first call and shared by later callers; the language makes this initialisation
  // run once even when threads race.
  static const auto rede = [] {
    auto r = std::make_shared<RedeDeSubida>();
    r->guarda = net::GuardaDeRede::producao();
    return r;
  }();
  return rede;
}

std::string_view tipo_de_conteudo(TipoDeSubida tipo, std::string_view arquivo) {
  if (tipo == TipoDeSubida::Gravacao) return "video/mp4";
  return arquivo.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t";
}

Result<uint16_t> subir_arquivo_da_camera(TipoDeSubida tipo, Runtime& runtime, RedeDeSubida& rede, const fs::path& dados,
                                         const PedidoDeSubida& pedido) {
  if (!nome_valido(tipo, pedido.arquivo)) return fail(std::string(kArquivoInvalido));
  if (!destino_de_subida_permitido(pedido.url)) return fail(std::string(kDestinoRecusado));
  auto url = TRY(net::Url::parse(pedido.url));
  auto verificacao = net::validar_destino_bloqueante(runtime, *rede.guarda, url);
  // Two layers of failure: this one is the blocking call itself, and the TRY below unwraps the
  // answer of the check.
  if (!verificacao) return fail(std::move(verificacao).error());
  net::DestinoVerificado verificado = TRY(std::move(verificacao).value());

  const fs::path arquivo = pasta_do_tipo(tipo, dados, pedido.camera_id) / pedido.arquivo;
  auto corpo = TRY(abrir(arquivo));
  auto cliente = TRY(cliente_de_subida(rede));

  net::HttpRequest req(std::move(url), "PUT");
  req.headers = {{"Content-Type", std::string(tipo_de_conteudo(tipo, pedido.arquivo))}};
  req.body_size = corpo->tamanho;
  // The lambda shares ownership of the body, so the descriptor stays open as long as the request
  // holds the reader.
  req.body_reader = [corpo](char* buf, size_t max) { return corpo->ler(buf, max); };
  req.timeout = tipo == TipoDeSubida::Gravacao ? rede.tempo_gravacao : rede.tempo_hls;
  // Only the status matters: the storage's answer body is not kept.
  req.on_body = [](std::string_view) { return true; };
  // Hands the result of the check above to the client together with the same parsed URL.
  req.checked = std::move(verificado);
  auto enviado = runtime.run_blocking([&cliente, &req] { return cliente->send(std::move(req)); });
  if (!enviado) return fail(std::move(enviado).error());
  auto resposta = std::move(enviado).value();
  if (!resposta) return fail("subida falhou: " + resposta.error().describe());

  // A refusal by the storage, such as 403, is returned as a value and not as an error, so the
  // caller must look at the status. The recording then stays on disk.
  const uint16_t status = resposta->status;
  // Deleted only once the storage holds it; a file that cannot be deleted is announced again later.
  if (tipo == TipoDeSubida::Gravacao && resposta->success()) (void)::unlink(arquivo.c_str());
  return status;
}

}  // namespace zeva::cftv
