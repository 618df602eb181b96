#include "celular/pastas.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "celular/log_celular.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/remove_tree.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace zeva::celular {

namespace {
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

Result<fs::path> pasta_do_celular(const AppPaths& paths) {
  if (paths.roaming.empty()) return fail("the roaming application-data folder is unknown");
  return paths.roaming / "celular";
}

Result<std::string> validar_udid(std::string_view udid) {
  if (udid.empty() || udid.size() > 64) return fail(std::string(TEXTO_APARELHO_INVALIDO));
  for (char c : udid)
    if (!hex_digit(c) && c != '-') return fail(std::string(TEXTO_APARELHO_INVALIDO));
  return std::string(udid);
}

Result<fs::path> pasta_do_udid(const AppPaths& paths, std::string_view udid) {
  fs::path raiz = TRY(pasta_do_celular(paths));
  std::string valido = TRY(validar_udid(udid));
  return raiz / valido;
}

Result<fs::path> pasta_do_backup(const AppPaths& paths, std::string_view udid) {
  fs::path pasta = TRY(pasta_do_udid(paths, udid));
  if (!backup_completo(pasta)) return fail(std::string(TEXTO_SEM_BACKUP));
  return pasta;
}

Result<fs::path> pasta_do_aparelho(const AppPaths& paths, std::string_view udid) {
  return TRY(pasta_do_udid(paths, udid)) / "fotos";
}

fs::path marcador_do_backup(const fs::path& pasta) {
  return pasta.parent_path() / (pasta.filename().string() + ".completo");
}

bool backup_completo(const fs::path& pasta) {
  struct stat st {};
  return ::lstat(marcador_do_backup(pasta).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool disco_cheio(int erro) { return erro == ENOSPC || erro == EDQUOT; }

namespace {

FalhaDoDisco falha_do_sistema(std::string_view chamada, const fs::path& arquivo, int erro) {
  return FalhaDoDisco{os_error_text(fmt::format("{} {}", chamada, arquivo.string()), erro), erro};
}

// `pasta` opened as a folder and handed to `chamada`, named `nome` in its failure: fsync puts the
// folder's entries on the disk; syncfs the whole file system that holds it (every file and folder of
// the backup, whatever else is waiting there with them), in one call where a sync per file costs a
// journal commit each: minutes for a backup of a hundred thousand files.
Result<void, FalhaDoDisco> sincronizar_pasta(const fs::path& pasta, int (*chamada)(int), std::string_view nome) {
  UniqueFd fd(::open(pasta.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY));
  if (!fd) return unexpected(falha_do_sistema("open", pasta, errno));
  if (chamada(fd.get()) != 0) return unexpected(falha_do_sistema(nome, pasta, errno));
  return {};
}

}  // namespace

Result<void, FalhaDoDisco> marcar_backup_completo(const fs::path& pasta) {
  TRY_VOID(sincronizar_pasta(pasta, ::syncfs, "syncfs"));
  const fs::path marcador = marcador_do_backup(pasta);
  // Not a phone's folder name (those hold no '.'), and gone with the root at the next start when a
  // crash leaves it.
  std::string temporario = marcador.string() + ".tmp-XXXXXX";
  const int bruto = ::mkostemp(temporario.data(), O_CLOEXEC);
  if (bruto < 0) return unexpected(falha_do_sistema("create", temporario, errno));
  UniqueFd fd(bruto);
  Result<void, FalhaDoDisco> feito;
  if (::fsync(fd.get()) != 0) feito = unexpected(falha_do_sistema("fsync", temporario, errno));
  fd.reset();
  if (feito && ::rename(temporario.c_str(), marcador.c_str()) != 0)
    feito = unexpected(falha_do_sistema("rename", marcador, errno));
  if (!feito) {
    ::unlink(temporario.c_str());
    return feito;
  }
  // The rename is on the disk only with its folder; a marker that may not be is taken back.
  if (auto pasta_do_marcador = sincronizar_pasta(marcador.parent_path(), ::fsync, "fsync"); !pasta_do_marcador) {
    ::unlink(marcador.c_str());
    return pasta_do_marcador;
  }
  return {};
}

Result<void> desmarcar_backup(const fs::path& pasta) {
  if (::unlink(marcador_do_backup(pasta).c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return {};
}

std::optional<fs::path> arquivo_do_backup(const fs::path& pasta, std::string_view file_id) {
  if (file_id.size() < 3) return std::nullopt;
  for (char c : file_id)
    if (!hex_digit(c)) return std::nullopt;
  return pasta / std::string(file_id.substr(0, 2)) / std::string(file_id);
}

bool arquivo_com_conteudo(const fs::path& p) {
  struct stat st {};
  // stat follows a final link as the file system's metadata call does; what counts is a regular
  // file with bytes in it.
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size != 0;
}

std::string nome_unico_de(std::chrono::system_clock::time_point agora, uint64_t pid) {
  auto desde_1970 = agora.time_since_epoch();
  uint64_t nanos = 0;
  if (desde_1970.count() > 0) {
    // The system time counts in 100 ns steps; so do the names.
    auto passos = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(desde_1970);
    nanos = static_cast<uint64_t>(passos.count()) * 100u;
  }
  std::string semente = fmt::format("{}-{}", nanos, pid);
  std::vector<uint8_t> d = sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(semente.data()), semente.size()));
  d.resize(16);
  d[6] = static_cast<uint8_t>(0x40 | (d[6] & 0x0F));
  d[8] = static_cast<uint8_t>(0x80 | (d[8] & 0x3F));
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < d.size(); ++i) {
    out += fmt::format("{:02X}", d[i]);
    if (i == 3 || i == 5 || i == 7 || i == 9) out.push_back('-');
  }
  return out;
}

std::string nome_unico(const Clock& clock) {
  return nome_unico_de(clock.now_system(), static_cast<uint64_t>(::getpid()));
}

void apagar_copias_antigas(const fs::path& pai) {
  DIR* d = ::opendir(pai.c_str());
  if (d == nullptr) return;
  std::vector<std::string> nomes;
  while (dirent* e = ::readdir(d)) {
    std::string nome = e->d_name;
    if (starts_with(utf8_lossy(nome), PREFIXO_APAGANDO)) nomes.push_back(std::move(nome));
  }
  ::closedir(d);
  for (const auto& nome : nomes) {
    fs::path alvo = pai / nome;
    if (auto r = remove_tree(alvo); !r)
      logf(Level::Warn, LOG_CELULAR, "[celular] a cópia antiga não saiu ({}): {}", alvo.string(), r.error());
  }
}

void apagar_dados_do_celular(const AppPaths& paths, std::function<void()> ao_terminar) {
  auto raiz = pasta_do_celular(paths);
  if (!raiz) return;
  fs::path pai = raiz->parent_path();
  if (pai.empty()) return;
  struct stat st {};
  if (::lstat(raiz->c_str(), &st) == 0) {
    fs::path posta_de_lado = pai / (std::string(PREFIXO_APAGANDO) + nome_unico());
    if (std::rename(raiz->c_str(), posta_de_lado.c_str()) != 0) {
      // Something under the root is held open; take away what can go now, the rest stays for the
      // next start.
      (void)remove_tree(*raiz);
    }
  }
  try {
    NamedThread t("celular-apagar", [pai, ao_terminar = std::move(ao_terminar)](std::stop_token) {
      apagar_copias_antigas(pai);
      if (ao_terminar) ao_terminar();
    });
    t.detach();
  } catch (const std::system_error& e) {
    logf(Level::Warn, LOG_CELULAR, "[celular] a cópia antiga não saiu ({}): {}", pai.string(), e.what());
  }
}

}  // namespace zeva::celular
