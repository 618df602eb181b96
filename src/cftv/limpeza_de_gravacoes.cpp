#include "cftv/limpeza_de_gravacoes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace zeva::cftv {
namespace fs = std::filesystem;
namespace {

struct Gravacao {
  fs::path caminho;
  timespec modificada{};
  uint64_t tamanho = 0;
};

bool mais_antiga(const Gravacao& a, const Gravacao& b) {
  if (a.modificada.tv_sec != b.modificada.tv_sec) return a.modificada.tv_sec < b.modificada.tv_sec;
  return a.modificada.tv_nsec < b.modificada.tv_nsec;
}

std::string erro_de(const std::error_code& ec) { return os_error_text(ec.value()); }

// The entries of one folder, in listing order; any failure is the pass's.
Result<std::vector<fs::directory_entry>> listar(const fs::path& pasta) {
  std::error_code ec;
  std::vector<fs::directory_entry> out;
  fs::directory_iterator it(pasta, ec);
  if (ec) return fail(erro_de(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(erro_de(ec));
    out.push_back(*it);
  }
  if (ec) return fail(erro_de(ec));
  return out;
}

// The recordings of every camera folder, measured (links followed, as the listing does).
Result<std::vector<Gravacao>> medir(const fs::path& pasta) {
  std::vector<Gravacao> out;
  for (const auto& entrada : TRY(listar(pasta))) {
    // An entry whose target cannot be read is not a camera folder: its files are neither counted
    // nor deleted, which can only make the pass delete less.
    std::error_code ec;
    if (!fs::is_directory(entrada.path(), ec) || ec) continue;
    for (const auto& arquivo : TRY(listar(entrada.path()))) {
      if (!extensao_mp4(arquivo.path().filename().native())) continue;
      struct stat st {};
      if (::stat(arquivo.path().c_str(), &st) != 0) return fail(os_error_text(errno));
      out.push_back({arquivo.path(), st.st_mtim, static_cast<uint64_t>(st.st_size)});
    }
  }
  return out;
}

}  // namespace

bool extensao_mp4(std::string_view nome) {
  const size_t ponto = nome.rfind('.');
  return ponto != std::string_view::npos && ponto > 0 && nome.substr(ponto + 1) == "mp4";
}

Result<uint64_t> limpar_gravacoes(const fs::path& pasta, uint64_t limite) {
  auto gravacoes = TRY(medir(pasta));
  uint64_t total = 0;
  for (const auto& g : gravacoes) total += g.tamanho;
  std::stable_sort(gravacoes.begin(), gravacoes.end(), mais_antiga);
  uint64_t apagadas = 0;
  for (const auto& g : gravacoes) {
    if (total <= limite) break;
    // A file still being written, or one another pass deleted first, stays counted.
    if (::unlink(g.caminho.c_str()) != 0) continue;
    total -= g.tamanho;
    ++apagadas;
  }
  return apagadas;
}

LimpezaLocal::LimpezaLocal(std::shared_ptr<Clock> relogio) : relogio_(std::move(relogio)) {}

LimpezaLocal::~LimpezaLocal() {
  thread_.request_stop();
  thread_.join();
}

void LimpezaLocal::definir_limite(uint32_t limite_gb) { limite_.store(std::max<uint64_t>(limite_gb, 1) * kGiB); }

bool LimpezaLocal::iniciar(const fs::path& pasta) {
  if (iniciada_.exchange(true)) return false;
  std::lock_guard lk(mu_);
  thread_ = NamedThread("limpeza_periodica", [this, pasta](std::stop_token parar) {
    do {
      (void)limpar_gravacoes(pasta, limite_.load());
      ++passes_;
    } while (relogio_->sleep_for(kIntervaloDaLimpeza, parar));
  });
  return true;
}

LimpezaLocal& LimpezaLocal::do_programa() {
  // Never destroyed: its thread runs until the process ends.
  static LimpezaLocal* const limpeza = new LimpezaLocal(Clock::real());
  return *limpeza;
}

}  // namespace zeva::cftv
