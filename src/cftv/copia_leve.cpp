#include "cftv/copia_leve.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cftv/execucao_curta.hpp"
#include "cftv/filho_de_camera.hpp"
#include "cftv/medir_video.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace zeva::cftv {
namespace fs = std::filesystem;
namespace {

constexpr size_t kBufferDeProgresso = 8192;

std::string texto_de_erro_do_sistema(const std::error_code& ec) { return os_error_text(ec.value()); }

// Reads standard error to its end on its own thread, so that ffmpeg never blocks on a full pipe
// while standard output is read. Text that is not UTF-8 counts as none.
class LeitorDeErro {
 public:
  explicit LeitorDeErro(UniqueFd pipe) {
    if (!pipe) return;
    try {
      thread_ = std::thread([this, fd = std::move(pipe)] {
        std::string t = ler_ate_o_fim(fd.get());
        texto_ = is_utf8(t) ? std::move(t) : std::string();
      });
    } catch (const std::system_error&) {
      // Without a reader the pipe is closed here (ffmpeg's writes then fail) and the text is empty.
    }
  }
  ~LeitorDeErro() { terminar(); }
  std::string terminar() {
    if (thread_.joinable()) thread_.join();
    return std::move(texto_);
  }

 private:
  std::thread thread_;
  std::string texto_;
};

// "exit code: 1"; a child ended by a signal is named by it.
std::string status_do_ffmpeg(const platform::ExitStatus& st) {
  if (auto c = st.code()) return fmt::format("exit code: {}", *c);
  return st.text();
}

// The last three lines that are not blank, joined with " | ".
std::string ultimas_linhas(std::string_view texto) {
  std::vector<std::string_view> linhas;
  size_t i = 0;
  while (i < texto.size()) {
    size_t fim = texto.find('\n', i);
    if (fim == std::string_view::npos) fim = texto.size();
    std::string_view l = texto.substr(i, fim - i);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!trim_ws(l).empty()) linhas.push_back(l);
    i = fim + 1;
  }
  std::string out;
  for (size_t k = linhas.size() > 3 ? linhas.size() - 3 : 0; k < linhas.size(); ++k) {
    if (!out.empty()) out += " | ";
    out += linhas[k];
  }
  return out;
}

// Standard output line by line through one buffer, until its end, a read error or text that is not
// UTF-8 (the last two end the reading silently).
void ler_progresso(int fd, LeitorDeProgresso& leitor) {
  char buf[kBufferDeProgresso];
  std::string linha;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t k = 0; k < n; ++k) {
      if (buf[k] != '\n') {
        linha.push_back(buf[k]);
        continue;
      }
      if (!is_utf8(linha)) return;
      leitor.linha(linha);
      linha.clear();
    }
  }
  if (!linha.empty() && is_utf8(linha)) leitor.linha(linha);
}

// Waits for the child in the slot to end, then reaps it and empties the slot. The wait itself holds
// no lock, so that a cancel can always kill at once; only the owner of the slot ever empties it.
Result<platform::ExitStatus> colher(Trabalho& t) {
  int pidfd;
  {
    std::lock_guard lk(t.filho_mu);
    if (!t.filho) return fail("o ffmpeg sumiu");
    pidfd = t.filho->pidfd();
  }
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  std::lock_guard lk(t.filho_mu);
  if (!t.filho) return fail("o ffmpeg sumiu");
  auto st = t.filho->wait();
  t.filho.reset();
  if (!st) return fail("o ffmpeg sumiu: " + st.error());
  return std::move(st).value();
}

// One run of ffmpeg with one encoder. The error of the attempt, or nothing.
Result<void> uma_tentativa(const PedidoDeCopia& p, const std::vector<std::string>& args,
                           std::optional<double> duracao, Trabalho& t) {
  platform::Command cmd;
  cmd.program = p.ffmpeg;
  cmd.args = args;
  cmd.out = platform::Stdio::Pipe;
  cmd.err = platform::Stdio::Pipe;
  auto filho = platform::spawn(cmd);
  if (!filho) return fail("o ffmpeg não iniciou: " + filho.error());
  UniqueFd saida = filho->take_stdout();
  UniqueFd erro = filho->take_stderr();
  {
    std::lock_guard lk(t.filho_mu);
    t.filho.emplace(std::move(filho).value());
    // A cancel that came between the look at the flag and this store found no child to kill.
    if (t.cancelado.load()) (void)t.filho->kill();
  }
  LeitorDeErro leitor_de_erro(std::move(erro));
  LeitorDeProgresso progresso(duracao, p.progresso);
  if (saida) ler_progresso(saida.get(), progresso);
  saida.reset();
  auto st = colher(t);
  const std::string texto_de_erro = leitor_de_erro.terminar();
  TRY_VOID(st);
  if (st->success()) return {};
  return fail(fmt::format("o ffmpeg saiu com {}: {}", status_do_ffmpeg(*st), ultimas_linhas(texto_de_erro)));
}

std::optional<uint64_t> tamanho(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// A process-wide count that names each run's own file: "<id>.parcial-<n>.<ext>" (an id has no ".").
std::atomic<uint64_t> g_execucoes{0};
constexpr std::string_view kParcial = ".parcial-";

}  // namespace

Result<fs::path> pasta_da_copia_leve(const fs::path& dados_locais) {
  static std::mutex mu;
  static std::set<fs::path> varridas;
  const fs::path pasta = dados_locais / "copia-leve";
  {
    std::lock_guard lk(mu);
    if (varridas.insert(pasta).second) {
      std::error_code ec;
      for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) (void)::unlink(it->path().c_str());
    }
  }
  std::error_code ec;
  fs::create_directories(pasta, ec);
  if (ec) return fail("pasta da cópia leve: " + texto_de_erro_do_sistema(ec));
  return pasta;
}

void LeitorDeProgresso::linha(std::string_view bruta) {
  const std::string_view l = trim_ws(bruta);
  double fracao;
  if (l == "progress=end") {
    fracao = 1;
  } else if (l.starts_with("out_time_us=")) {
    const std::string_view v = l.substr(12);
    double us = 0;
    auto [fim, ec] = std::from_chars(v.data(), v.data() + v.size(), us);
    if (v.empty() || ec != std::errc() || fim != v.data() + v.size()) return;
    if (!duracao_s_ || !(*duracao_s_ > 0)) return;
    fracao = us / (*duracao_s_ * 1'000'000);
    if (std::isnan(fracao)) return;
    fracao = std::clamp(fracao, 0.0, 1.0);
  } else {
    return;
  }
  const int porcento = static_cast<int>(std::floor(fracao * 100));
  if (ultimo_ == porcento) return;
  ultimo_ = porcento;
  if (emitir_) emitir_(fracao);
}

Result<uint64_t> gerar_copia_leve(const PedidoDeCopia& p, Trabalho& t) {
  const std::optional<double> duracao = medir_video(p.ffmpeg, p.origem).duracaoS;
  const Codificador escolhido =
      p.codificador->obter([&] { return escolher_codificador(p.ffmpeg, p.receita, *p.relogio); });
  std::vector<Codificador> tentativas{escolhido};
  if (escolhido != Codificador::Libx264) tentativas.push_back(Codificador::Libx264);

  std::string ultimo_erro = "a cópia leve não saiu";
  for (const Codificador c : tentativas) {
    if (t.cancelado.load()) return fail(std::string(kCancelado));
    const auto nome = nome_do_codificador(c);
    const auto args = TRY(argumentos_da_copia(p.receita, nome, p.origem.native(), p.saida.native()));
    auto r = uma_tentativa(p, args, duracao, t);
    if (r) {
      if (auto bytes = tamanho(p.saida); bytes && *bytes > 0) {
        logf(Level::Info, kLogVideoPesado, "[video-pesado] cópia leve pronta ({}, {} bytes)", nome, *bytes);
        return *bytes;
      }
      ultimo_erro = "a cópia leve saiu vazia";
      continue;
    }
    if (t.cancelado.load()) return fail(std::string(kCancelado));
    logf(Level::Warn, kLogVideoPesado, "[video-pesado] a cópia leve falhou com {}: {}", nome, r.error());
    ultimo_erro = std::move(r).error();
  }
  return fail(ultimo_erro);
}

Result<CopiaLeve> copia_leve_gerar(ContextoDaCopia& ctx, const std::string& id, const std::string& caminho) {
  if (!id_valido(id)) return fail(std::string(kIdInvalido));
  const std::string origem = TRY(arquivo_autorizado(ctx.estado, caminho));
  if (!ctx.ffmpeg) return fail(std::string(kGravadorNaoPreparado));
  Receita receita = TRY(ler_receita(RECEITA_DA_COPIA_LEVE));
  const fs::path pasta = TRY(pasta_da_copia_leve(ctx.dados_locais));
  const std::string ext = extensao_da_copia(receita);
  const std::string mime = mime_da_copia(receita);
  const fs::path copia = pasta / fmt::format("{}.{}", id, ext);
  const fs::path desta_vez = pasta / fmt::format("{}{}{}.{}", id, kParcial, ++g_execucoes, ext);

  auto trabalho = std::make_shared<Trabalho>(Trabalho::Tipo::Copia);
  registrar_trabalho(ctx.estado, id, trabalho);
  PedidoDeCopia pedido{*ctx.ffmpeg, std::move(receita), origem, desta_vez, &ctx.codificador, &ctx.relogio,
                       [&ctx, id](double f) { ctx.emitir(ProgressoDaCopiaLeve{id, f}); }};
  auto feito = ctx.runtime.run_blocking([&] { return gerar_copia_leve(pedido, *trabalho); });
  Result<uint64_t> bytes = feito ? std::move(feito).value() : Result<uint64_t>(fail(std::move(feito).error()));

  // The copy is put in place only by the id's registered job; a job that was replaced or taken out
  // meanwhile was cancelled, and the id's file belongs to whoever came after it.
  std::error_code ao_guardar;
  const bool ainda_meu = esquecer_trabalho(ctx.estado, id, *trabalho, [&] {
    if (bytes) {
      fs::rename(desta_vez, copia, ao_guardar);
    } else {
      std::error_code ignorado;
      fs::remove(copia, ignorado);
    }
  });
  if (bytes && !ainda_meu) bytes = fail(std::string(kCancelado));
  if (bytes && ao_guardar) bytes = fail("a cópia leve não foi guardada: " + texto_de_erro_do_sistema(ao_guardar));
  if (!bytes) {
    std::error_code ignorado;
    fs::remove(desta_vez, ignorado);
    return fail(std::move(bytes).error());
  }
  autorizar(ctx.estado, copia);
  return CopiaLeve{utf8_lossy(copia.native()), *bytes, mime};
}

void apagar_copias_parciais(const fs::path& dados_locais) {
  std::error_code ec;
  for (fs::directory_iterator it(dados_locais / "copia-leve", ec), fim; !ec && it != fim; it.increment(ec))
    if (it->path().filename().native().find(kParcial) != std::string::npos) (void)::unlink(it->path().c_str());
}

Result<void> encerrar_copia_leve(shell::EstadoDoVideoPesado& estado, const fs::path& dados_locais, const std::string& id) {
  if (!id_valido(id)) return fail(std::string(kIdInvalido));
  if (auto t = tirar_trabalho(estado, id)) cancelar_trabalho(*t);
  const std::string pasta = forma_de_comparacao((dados_locais / "copia-leve").native());
  std::lock_guard lk(estado.autorizados_mu);
  for (auto it = estado.autorizados.begin(); it != estado.autorizados.end();) {
    const fs::path p(*it);
    if (forma_de_comparacao(p.parent_path().native()) == pasta && p.stem().native() == id) {
      (void)::unlink(p.c_str());
      it = estado.autorizados.erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

}  // namespace zeva::cftv
