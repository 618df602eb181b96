#include "cftv/filho_de_camera.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace zeva::cftv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "zeva_crm_lib::filho_de_camera";

// Step 1 of the supervisor: true once the child has ended (or is gone from the slot, or cannot tell),
// false when the entry was stopped first. Meanwhile the guard measures the recording's output: it ends
// a child whose output stood still, and a child whose output grows makes a restarting entry a
// recording again.
bool esperar_o_fim(const VigiaDeGravacao& v, GuardaDaGravacao& guarda) {
  using Passo = GuardaDaGravacao::Passo;
  ProcessoDaCamera& p = *v.processo;
  Clock& relogio = *v.relogio;
  for (;;) {
    if (p.parado()) return false;
    std::optional<std::string> fim;  // how the child ended, when it has
    bool passou_a_reiniciar = false;
    {
      std::lock_guard lk(p.mu);
      if (!p.filho) return true;
      auto estado = p.filho->try_wait();
      if (!estado || estado->has_value()) {
        fim = estado ? (**estado).text() : estado.error();
        passou_a_reiniciar = !std::exchange(p.reiniciando, true);
      }
    }
    if (fim) {
      // Once per stall, not at every restart that finds the camera still silent.
      if (passou_a_reiniciar)
        logf(Level::Warn, kLogTarget, "[cftv] {}: ffmpeg terminou ({}); a gravação recomeça", v.chave, *fim);
      return true;
    }
    // The output is measured without the child's lock, which the governor and the monitor also take.
    const SteadyTime agora = relogio.now_steady();
    const auto passo = guarda.olhar(agora, p.graca);
    if (passo == Passo::Cresceu) {
      bool de_volta = false;
      {
        std::lock_guard lk(p.mu);
        if (p.filho && !p.parado()) de_volta = std::exchange(p.reiniciando, false);
      }
      if (de_volta) {
        logf(Level::Info, kLogTarget, "[cftv] {}: gravando de novo", v.chave);
        if (v.de_volta) v.de_volta();
      }
    } else if (passo != Passo::Nada) {
      std::lock_guard lk(p.mu);
      // Only this thread replaces the child; a stop may have taken it meanwhile.
      if (p.filho && !p.parado()) {
        p.reiniciando = true;
        if (passo == Passo::Terminar) {
          logf(Level::Warn, kLogTarget, "[cftv] {}: nada gravado há {} s; ffmpeg encerrado para recomeçar", v.chave,
               guarda.parada_ha(agora).count());
          (void)p.filho->send_signal(SIGTERM);
        } else {
          logf(Level::Warn, kLogTarget, "[cftv] {}: ffmpeg não terminou após SIGTERM; SIGKILL", v.chave);
          (void)p.filho->kill();
        }
      }
    }
    relogio.sleep_for(kOlharOFilho, p.parar.get_token());
  }
}

void vigiar(VigiaDeGravacao v) {
  set_current_thread_name(v.nome);
  ProcessoDaCamera* p = v.processo.get();
  Clock& relogio = *v.relogio;
  uint32_t falhas = 0;
  SteadyTime inicio = relogio.now_steady();
  GuardaDaGravacao guarda(v.pasta, v.sem_crescer);
  {
    std::lock_guard lk(p->mu);
    if (!p->filho) return;  // stopped already
    // Not waited for yet, so its pid still names it.
    guarda.novo_filho(inicio, p->filho->reaped() ? 0 : p->filho->pid());
  }
  for (;;) {
    if (!esperar_o_fim(v, guarda) || p->parado()) return;
    if (relogio.now_steady() - inicio > kExecucaoLonga) falhas = 0;
    relogio.sleep_for(espera_antes_de_reiniciar(falhas), p->parar.get_token());
    if (p->parado()) return;
    if (falhas < std::numeric_limits<uint32_t>::max()) ++falhas;

    const auto do_tipo = v.argumentos_do_tipo();
    // A run lasts from its launch: the child may be at work before it is stored below.
    inicio = relogio.now_steady();
    auto novo = iniciar_ffmpeg_de_gravacao(v.ffmpeg, v.url_rtsp, do_tipo, v.prazo);
    // Without ffmpeg, or when it cannot start, the ended child stays and the next pause follows.
    if (novo) {
      // Still this thread's alone, so its pid names it.
      guarda.novo_filho(inicio, novo->pid());
      if (v.antes_de_guardar) v.antes_de_guardar();
      std::optional<platform::Child> anterior;
      bool parado;
      {
        std::lock_guard lk(p->mu);
        // A stop that came after the last look must not leave this child running unseen: the stop
        // set the flag before it took this lock, so it is seen here.
        parado = p->parado();
        if (!parado) {
          anterior.swap(p->filho);
          p->filho.emplace(std::move(novo).value());
          // With nothing to measure there is nothing to wait for.
          if (!guarda.vigia()) p->reiniciando = false;
        }
      }
      if (parado) {
        platform::end_in_background(std::move(novo).value(), std::chrono::milliseconds{0});
        return;
      }
      // `anterior` has ended; dropping it only lets it be reaped.
    }
  }
}

// The folder as /proc writes the paths of the files a process holds: absolute, links resolved.
std::string caminho_como_no_proc(const fs::path& pasta) {
  std::error_code ec;
  fs::path absoluto = fs::absolute(pasta, ec);
  if (ec) absoluto = pasta;
  fs::path resolvido = fs::weakly_canonical(absoluto, ec);
  std::string s = (ec ? absoluto.lexically_normal() : resolvido).string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

SaidaDoFfmpeg::SaidaDoFfmpeg(const fs::path& pasta) : pasta_(caminho_como_no_proc(pasta)) {}

void SaidaDoFfmpeg::seguir(uint32_t pid) {
  tamanhos_.reset();
  proc_.reset();
  if (pid == 0) return;
  proc_.reset(::open(fmt::format("/proc/{}", pid).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool SaidaDoFfmpeg::cresceu() {
  if (!proc_) return false;
  // Fails once the process has ended: its /proc folder then names nothing.
  const int fd = ::openat(proc_.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  std::map<Arquivo, int64_t> agora;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A descriptor may be closed, and its number reused, between these two calls: at worst one look
    // misjudges, and the next one sees the file again.
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    char alvo[PATH_MAX];
    const ssize_t n = ::readlinkat(fd, e->d_name, alvo, sizeof alvo);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof alvo) continue;
    const std::string_view caminho(alvo, static_cast<size_t>(n));
    const size_t barra = caminho.rfind('/');
    if (barra == std::string_view::npos || caminho.substr(0, barra) != pasta_) continue;
    agora[{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}] = static_cast<int64_t>(st.st_size);
  }
  ::closedir(dir);
  bool mudou = false;
  if (tamanhos_) {
    for (const auto& [arquivo, tamanho] : agora) {
      auto antes = tamanhos_->find(arquivo);
      if (antes == tamanhos_->end() || antes->second != tamanho) {
        mudou = true;
        break;
      }
    }
  }
  tamanhos_ = std::move(agora);
  return mudou;
}

GuardaDaGravacao::GuardaDaGravacao(const fs::path& pasta, std::chrono::seconds limite) : limite_(limite) {
  if (!pasta.empty()) saida_.emplace(pasta);
}

void GuardaDaGravacao::novo_filho(SteadyTime inicio, uint32_t pid) {
  cresceu_em_ = inicio;
  proxima_medida_ = inicio;
  terminado_em_.reset();
  morto_ = false;
  if (saida_) saida_->seguir(pid);
}

GuardaDaGravacao::Passo GuardaDaGravacao::olhar(SteadyTime agora, std::chrono::milliseconds graca) {
  if (!saida_ || morto_) return Passo::Nada;
  if (terminado_em_) {
    if (agora - *terminado_em_ < graca) return Passo::Nada;
    morto_ = true;
    return Passo::Matar;
  }
  if (agora < proxima_medida_) return Passo::Nada;
  proxima_medida_ = agora + kMedirAGravacao;
  if (saida_->cresceu()) {
    cresceu_em_ = agora;
    return Passo::Cresceu;
  }
  if (agora - cresceu_em_ < limite_) return Passo::Nada;
  terminado_em_ = agora;
  return Passo::Terminar;
}

std::chrono::seconds GuardaDaGravacao::parada_ha(SteadyTime agora) const {
  return std::chrono::duration_cast<std::chrono::seconds>(agora - cresceu_em_);
}

Result<platform::Command> ffmpeg_do_gravador(const FonteDoFfmpeg& ffmpeg) {
  auto caminho = ffmpeg ? ffmpeg() : std::nullopt;
  if (!caminho) return fail(std::string(kGravadorNaoPreparado));
  platform::Command c;
  c.program = std::move(*caminho);
  return c;
}

namespace {

// The common words, with the input's own options (if any) just before "-i".
std::vector<std::string> argumentos_comuns(std::string_view url_rtsp, std::span<const std::string> da_entrada,
                                           std::span<const std::string> do_tipo) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp"};
  a.insert(a.end(), da_entrada.begin(), da_entrada.end());
  a.insert(a.end(), {"-i", std::string(url_rtsp), "-map", "0:v:0", "-c", "copy"});
  a.insert(a.end(), do_tipo.begin(), do_tipo.end());
  return a;
}

}  // namespace

std::vector<std::string> argumentos_de_camera(std::string_view url_rtsp, std::span<const std::string> do_tipo) {
  return argumentos_comuns(url_rtsp, {}, do_tipo);
}

std::vector<std::string> argumentos_de_gravacao(std::string_view url_rtsp, std::span<const std::string> do_tipo,
                                                std::chrono::seconds prazo) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(prazo).count();
  const std::string da_entrada[] = {"-timeout", std::to_string(micros)};
  return argumentos_comuns(url_rtsp, da_entrada, do_tipo);
}

namespace {

Result<platform::Child> iniciar(const FonteDoFfmpeg& ffmpeg, std::vector<std::string> argumentos, platform::Stdio saida,
                                std::optional<std::filesystem::path> pasta_de_trabalho) {
  platform::Command c = TRY(ffmpeg_do_gravador(ffmpeg));
  c.args = std::move(argumentos);
  c.in = platform::Stdio::Null;
  c.out = saida;
  c.err = platform::Stdio::Null;
  c.cwd = std::move(pasta_de_trabalho);
  // A terminal's Ctrl+C or hang-up would reach ffmpeg at once (and ffmpeg dies on a hang-up without
  // finishing its file); the program ends its camera children itself, whatever way it ends.
  c.own_process_group = true;
  auto filho = platform::spawn(c);
  if (!filho) return fail("ffmpeg não iniciou: " + filho.error());
  return std::move(filho).value();
}

}  // namespace

Result<platform::Child> iniciar_ffmpeg_de_camera(const FonteDoFfmpeg& ffmpeg, std::string_view url_rtsp,
                                                 std::span<const std::string> do_tipo, platform::Stdio saida,
                                                 std::optional<std::filesystem::path> pasta_de_trabalho) {
  return iniciar(ffmpeg, argumentos_de_camera(url_rtsp, do_tipo), saida, std::move(pasta_de_trabalho));
}

Result<platform::Child> iniciar_ffmpeg_de_gravacao(const FonteDoFfmpeg& ffmpeg, std::string_view url_rtsp,
                                                   std::span<const std::string> do_tipo, std::chrono::seconds prazo) {
  return iniciar(ffmpeg, argumentos_de_gravacao(url_rtsp, do_tipo, prazo), platform::Stdio::Null, std::nullopt);
}

std::chrono::seconds espera_antes_de_reiniciar(uint32_t falhas) {
  const uint32_t passo = std::min<uint32_t>(falhas, 5);
  return std::chrono::seconds(std::min<uint32_t>(2u << passo, 60));
}

void iniciar_vigia_de_gravacao(VigiaDeGravacao vigia) {
  // Counted before the thread runs, so that a test that waits for the count to fall never misses it.
  auto processo = vigia.processo;
  ++processo->threads;
  try {
    std::thread([v = std::move(vigia)]() mutable {
      auto p = v.processo;
      vigiar(std::move(v));
      --p->threads;
    }).detach();
  } catch (const std::system_error&) {
    --processo->threads;  // no thread: the recording runs unsupervised
  }
}

}  // namespace zeva::cftv
