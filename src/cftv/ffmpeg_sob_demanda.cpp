#include "cftv/ffmpeg_sob_demanda.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cftv/gzip_em_fluxo.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "platform/process.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::cftv {
namespace {

namespace fs = std::filesystem;

// An error page's body that does not decompress is read on until the status is known, at most this far.
constexpr uint64_t kDescarteMaximo = 64 * 1024;

std::string texto_do_sistema(const std::error_code& ec) { return os_error_text(ec.value()); }

// The temporary file and a running SHA-256 of exactly the bytes the file took.
class EscritorComSha256 {
 public:
  static Result<EscritorComSha256> criar(const fs::path& caminho) {
    // Truncates what an earlier attempt left. Only the user may run or replace the executable.
    auto fd = TRY(open_fd(caminho.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0700).transform_error([](std::string e) {
      // open_fd names the call; the page gets the system's text alone.
      const auto dois_pontos = e.find(": ");
      return dois_pontos == std::string::npos ? e : e.substr(dois_pontos + 2);
    }));
    return EscritorComSha256(std::move(fd));
  }

  Result<void> escrever(std::string_view bytes) {
    TRY_VOID(write_all(fd_.get(), bytes));
    sha_.update(bytes);
    return {};
  }

  // Makes the content durable and closes the file; gives the digest.
  Result<std::string> fechar() {
    if (::fsync(fd_.get()) != 0) return fail(last_os_error());
    if (::close(fd_.release()) != 0) return fail(last_os_error());
    return sha_.finish_hex();
  }

 private:
  explicit EscritorComSha256(UniqueFd fd) : fd_(std::move(fd)), sha_(Hasher::Kind::Sha256) {}
  UniqueFd fd_;
  Hasher sha_;
};

// What the body of the response has done so far. The status is known only once the exchange is over,
// so a body that does not decompress is not yet an error: it may be the text of an error page.
struct Recepcao {
  explicit Recepcao(fs::path temporario) : temporario(std::move(temporario)) {}

  bool receber(std::string_view pedaco) {
    if (!erro_de_dados.empty()) {
      descartado += pedaco.size();
      return descartado <= kDescarteMaximo;
    }
    auto r = gzip.escrever(pedaco, [&](std::string_view bytes) -> Result<void> {
      if (!escritor) {
        auto e = EscritorComSha256::criar(temporario);
        if (!e) {
          erro_do_arquivo = "gravar o ffmpeg: " + e.error();
          return fail(erro_do_arquivo);
        }
        escritor.emplace(std::move(e).value());
      }
      auto w = escritor->escrever(bytes);
      if (!w) erro_do_arquivo = "descompactar o ffmpeg: " + w.error();
      return w;
    });
    if (r) return true;
    if (!erro_do_arquivo.empty()) return false;
    erro_de_dados = "descompactar o ffmpeg: " + r.error();
    return true;
  }

  // The temporary file, when a body created it, goes (a refused answer leaves nothing behind).
  void apagar_temporario() {
    if (!escritor) return;
    escritor.reset();
    std::error_code ec;
    fs::remove(temporario, ec);
  }

  fs::path temporario;
  GzipEmFluxo gzip;
  std::optional<EscritorComSha256> escritor;
  std::string erro_de_dados;    // the body is not a gzip stream (or is corrupt)
  std::string erro_do_arquivo;  // the temporary file could not be created or written
  uint64_t descartado = 0;
};

}  // namespace

PacoteDoFfmpeg PacoteDoFfmpeg::da_build() {
  return {std::string(build::kFfmpegVersion), std::string(build::kFfmpegUrl), std::string(build::kFfmpegSha256),
          std::string(build::kFfmpegFile)};
}

FfmpegSobDemanda::FfmpegSobDemanda(PacoteDoFfmpeg pacote, RedeDoDownload rede, std::optional<fs::path> pasta_do_programa)
    : pacote_(std::move(pacote)), rede_(std::move(rede)), pasta_do_programa_(std::move(pasta_do_programa)) {}

FfmpegSobDemanda& FfmpegSobDemanda::do_programa() {
  static FfmpegSobDemanda* unico = [] {
    RedeDoDownload rede;
    rede.guarda = net::GuardaDeRede::producao();
    std::optional<fs::path> pasta_do_programa;
    if (auto exe = platform::own_executable(); exe && exe->has_parent_path()) pasta_do_programa = exe->parent_path();
    return new FfmpegSobDemanda(PacoteDoFfmpeg::da_build(), std::move(rede), std::move(pasta_do_programa));
  }();
  return *unico;
}

void FfmpegSobDemanda::configurar_pasta(const fs::path& dados_locais) {
  std::lock_guard lk(mu_);
  if (!pasta_) pasta_ = dados_locais / "ffmpeg" / pacote_.versao;
}

std::optional<fs::path> FfmpegSobDemanda::pasta() const {
  std::lock_guard lk(mu_);
  return pasta_;
}

std::optional<fs::path> FfmpegSobDemanda::guardar_verificado(fs::path p) {
  std::lock_guard lk(mu_);
  if (!verificado_) verificado_ = std::move(p);  // another caller's first find stays
  return verificado_;
}

std::optional<fs::path> FfmpegSobDemanda::caminho_do_ffmpeg() {
  {
    std::lock_guard lk(mu_);
    if (verificado_) return verificado_;
  }
  if (!pacote_.tem_download()) {
    auto no_sistema = platform::find_on_path(pacote_.arquivo);
    if (!no_sistema) return std::nullopt;
    return guardar_verificado(std::move(*no_sistema));
  }
  std::vector<fs::path> candidatos;
  if (auto p = pasta()) candidatos.push_back(*p / pacote_.arquivo);
  if (pasta_do_programa_) candidatos.push_back(*pasta_do_programa_ / pacote_.arquivo);
  for (auto& c : candidatos) {
    if (conferir_sha256_do_ffmpeg(c, pacote_.sha256)) return guardar_verificado(std::move(c));
  }
  return std::nullopt;
}

Result<fs::path> FfmpegSobDemanda::garantir_ffmpeg() {
  if (auto p = caminho_do_ffmpeg()) return *p;
  std::lock_guard trava(trava_do_download_);
  // Typically found now because the download that held the lock has just finished.
  if (auto p = caminho_do_ffmpeg()) return *p;
  if (!pacote_.tem_download()) return fail(std::string(kSemFfmpegNoSistema));
  auto pasta = this->pasta();
  if (!pasta) return fail("pasta do app indisponível");
  return baixar(*pasta);
}

Result<fs::path> FfmpegSobDemanda::baixar(const fs::path& pasta) {
  std::error_code ec;
  fs::create_directories(pasta, ec);
  if (ec) return fail("pasta do ffmpeg: " + texto_do_sistema(ec));
  const fs::path final = pasta / pacote_.arquivo;
  const fs::path temporario = pasta / fmt::format("{}.baixando", pacote_.arquivo);

  logf(Level::Info, kFfmpegLogTarget, "[ffmpeg] baixando {} do espelho", pacote_.versao);

  net::HttpClientConfig cfg;
  cfg.default_headers = {{"Accept", "*/*"}};
  cfg.redirects = net::RedirectPolicy::follow(10);
  cfg.guard = rede_.guarda;
  cfg.ca_file = rede_.ca_file;
  cfg.connect_timeout = rede_.conexao;
  cfg.stall_timeout = rede_.parado;
  auto cliente = net::HttpClient::build(cfg);
  if (!cliente) return fail("download do ffmpeg: " + cliente.error().describe());
  auto url = net::Url::parse(pacote_.url);
  if (!url) return fail("download do ffmpeg: " + url.error());

  Recepcao recepcao(temporario);
  net::HttpRequest pedido(*url);
  pedido.on_body = [&](std::string_view pedaco) { return recepcao.receber(pedaco); };
  auto resposta = (*cliente)->send(std::move(pedido));

  if (!resposta) {
    if (!recepcao.erro_do_arquivo.empty()) return fail(recepcao.erro_do_arquivo);
    if (!recepcao.erro_de_dados.empty() && recepcao.descartado <= kDescarteMaximo) return fail(recepcao.erro_de_dados);
    return fail("download do ffmpeg: " + resposta.error().describe());
  }
  if (!resposta->success()) {
    recepcao.apagar_temporario();
    return fail(fmt::format("download do ffmpeg: HTTP {} {}", resposta->status, resposta->reason));
  }
  if (!recepcao.erro_de_dados.empty()) return fail(recepcao.erro_de_dados);
  auto fim = recepcao.gzip.terminar();
  if (!fim) return fail("descompactar o ffmpeg: " + fim.error());
  if (!recepcao.escritor) return fail("descompactar o ffmpeg: the package holds no bytes");
  auto digest = recepcao.escritor->fechar();
  recepcao.escritor.reset();
  if (!digest) return fail("descompactar o ffmpeg: " + digest.error());

  if (digest->size() != pacote_.sha256.size() || *digest != pacote_.sha256) {
    fs::remove(temporario, ec);
    logf(Level::Error, kFfmpegLogTarget, "[ffmpeg] sha256 não confere ({}): arquivo recusado", *digest);
    return fail(fmt::format("o ffmpeg baixado não confere (sha256 {})", *digest));
  }
  fs::rename(temporario, final, ec);
  if (ec) return fail("guardar o ffmpeg: " + texto_do_sistema(ec));
  logf(Level::Info, kFfmpegLogTarget, "[ffmpeg] {} pronto em {}", pacote_.versao, final.string());
  return *guardar_verificado(final);
}

bool conferir_sha256_do_ffmpeg(const fs::path& caminho, std::string_view esperado) {
  std::error_code ec;
  if (!fs::is_regular_file(caminho, ec)) return false;
  auto digest = sha256_file_hex(caminho);
  return digest && digest->size() == esperado.size() && *digest == esperado;
}

void configurar_pasta_do_ffmpeg(const shell::AppHandle& app) {
  FfmpegSobDemanda::do_programa().configurar_pasta(app.paths().local);
}

}  // namespace zeva::cftv
