/*
 * Copies the photo database from a connected phone and reads albums and their photos from that
 * copy. Each attempt downloads the database and its -wal into a folder of its own, and accepts
 * them only if neither file changed on the phone meanwhile and SQLite finds the result sound. Only
 * then does the pair replace the copy in the device's folder. albuns_do_aparelho makes that copy
 * and fotos_do_album reads it later without contacting the phone, so the albums must have been
 * listed first.
 */
#include "celular/albuns.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "celular/aparelho_no_cabo.hpp"
#include "celular/arquivos_do_telefone.hpp"
#include "celular/fotos.hpp"
#include "celular/log_celular.hpp"
#include "celular/manifesto.hpp"
#include "celular/pastas.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/remove_tree.hpp"
#include "db/sqlite.hpp"

namespace zeva::celular {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBancoNoTelefone = "PhotoData/Photos.sqlite";
constexpr std::string_view kWalNoTelefone = "PhotoData/Photos.sqlite-wal";
// Both the working copy and the final one have this name, and fotos_do_album finds the final one
// by it.
constexpr std::string_view kNomeDaCopia = "Photos.sqlite";

// Appends to the file name itself, "Photos.sqlite" becoming "Photos.sqlite-wal"; the / operator
// would add a path level instead.
fs::path com_sufixo(const fs::path& p, std::string_view sufixo) {
  fs::path r = p;
  r += sufixo;
  return r;
}

// Errors are ignored, and a file that is not there is not an error.
void remover_copia(const fs::path& banco) {
  std::error_code ec;
  fs::remove(banco, ec);
  fs::remove(com_sufixo(banco, "-wal"), ec);
  fs::remove(com_sufixo(banco, "-shm"), ec);
}

// "ok" from quick_check. The check opens the copy for writing (SQLite needs it to read a -wal), so
// it only ever runs on the working copy.
bool copia_legivel(const fs::path& banco) {
  // A copy that cannot be opened counts as unreadable. The connection closes on return, before
  // por_no_lugar moves the files.
  db::ReadWriteOptions opcoes;
  auto conexao = db::Database::open_read_write(banco, opcoes);
  if (!conexao) return false;
  auto resposta = conexao->query_text("PRAGMA quick_check");
  return resposta && *resposta == "ok";
}

// Puts a checked working copy in place of the old copy. Closing the check's connection may have
// merged the -wal into the database already; whatever -wal is left moves with it.
Result<void> por_no_lugar(const fs::path& trabalho, const fs::path& destino) {
  std::error_code ec;
  // A -shm file is only SQLite's index of the -wal and is built again on opening, so both are
  // dropped instead of moved.
  fs::remove(com_sufixo(destino, "-shm"), ec);
  fs::remove(com_sufixo(trabalho, "-shm"), ec);
  const fs::path wal = com_sufixo(trabalho, "-wal");
  if (fs::exists(fs::symlink_status(wal, ec))) {
    fs::rename(wal, com_sufixo(destino, "-wal"), ec);
    if (ec) return fail(os_error_text(ec.value()));
  } else {
    // The old copy's -wal does not belong to the new database and must not stay beside it under
    // the matching name.
    fs::remove(com_sufixo(destino, "-wal"), ec);
  }
  // The working folder lies inside the destination folder, so this is a rename within one
  // directory tree, and it replaces the old file.
  fs::rename(trabalho, destino, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

// Removes the attempt's folder on every way out of the loop body, early error returns included.
// After a success the database and its -wal have already been moved out.
struct PastaDeTrabalho {
  fs::path caminho;
  ~PastaDeTrabalho() {
    if (!caminho.empty()) (void)remove_tree(caminho);
  }
};

}  // namespace

std::string texto_copia_das_fotos_falhou(std::string_view motivo, int vezes) {
  return fmt::format(
      "a cópia das Fotos do iPhone {} {} vezes — deixe o iPhone parado (sem abrir o app Fotos nem tirar foto) e tente "
      "de novo",
      motivo, vezes);
}

Result<fs::path> copiar_biblioteca_de_fotos(const tevrin::DeviceProvider& provider, const fs::path& pasta) {
  const fs::path destino = pasta / kNomeDaCopia;
  std::string_view motivo = MOTIVO_MUDOU;
  for (int n = 1; n <= TENTATIVAS_DA_COPIA; ++n) {
    PastaDeTrabalho trabalho{pasta / (".copiando-" + nome_unico())};
    std::error_code ec;
    fs::create_directory(trabalho.caminho, ec);
    if (ec) return fail(os_error_text(ec.value()));
    const fs::path copia = trabalho.caminho / kNomeDaCopia;

    const InfoDoArquivo antes_banco = TRY(info_do_arquivo_no_telefone(provider, kBancoNoTelefone));
    const InfoDoArquivo antes_wal = TRY(info_do_arquivo_no_telefone(provider, kWalNoTelefone));
    // A phone that does not hand over the database ends the work at once, as no retry is made for
    // that. For the -wal only an error counts; its absence is accepted.
    if (TRY(copy_file_from_phone(provider, kBancoNoTelefone, copia)) == Copia::NaoEntregue)
      return fail(std::string(TEXTO_FOTOS_NAO_ENTREGUES));
    (void)TRY(copy_file_from_phone(provider, kWalNoTelefone, com_sufixo(copia, "-wal")));
    const InfoDoArquivo depois_banco = TRY(info_do_arquivo_no_telefone(provider, kBancoNoTelefone));
    const InfoDoArquivo depois_wal = TRY(info_do_arquivo_no_telefone(provider, kWalNoTelefone));

    // The database must exist, while a -wal absent both before and after compares equal and
    // passes. One that appears during the copy makes the two readings differ and costs an attempt.
    if (antes_banco && antes_banco == depois_banco && antes_wal == depois_wal) {
      if (copia_legivel(copia)) {
        TRY_VOID(por_no_lugar(copia, destino));
        return destino;
      }
      motivo = MOTIVO_ILEGIVEL;
      logf(Level::Warn, LOG_CELULAR, "[celular] a cópia das Fotos veio ilegível (tentativa {})", n);
    } else {
      motivo = MOTIVO_MUDOU;
      logf(Level::Warn, LOG_CELULAR, "[celular] o banco das Fotos mudou no meio da cópia (tentativa {})", n);
    }
  }
  // After the last attempt the older copy goes too, so that fotos_do_album cannot show photos from
  // it. An error inside an attempt returns earlier and leaves that copy in place.
  remover_copia(destino);
  return fail(texto_copia_das_fotos_falhou(motivo, TENTATIVAS_DA_COPIA));
}

Result<AlbunsDoAparelho> albuns_do_aparelho(const AppPaths& paths, std::string_view udid) {
  const tevrin::UsbmuxdProvider provedor = TRY(provedor_por_udid(udid));
  const fs::path pasta = TRY(pasta_do_aparelho(paths, udid));
  std::error_code ec;
  // Must come before the copy, which creates only its own working folder and expects the parent to
  // exist.
  fs::create_directories(pasta, ec);
  if (ec) return fail(os_error_text(ec.value()));
  const fs::path copia = TRY(copiar_biblioteca_de_fotos(provedor, pasta));

  AlbunsDoAparelho r;
  // The name is optional: if the phone does not give it as text, the albums are still returned
  // without it.
  if (auto nome = valor_do_lockdown(provedor, std::nullopt, "DeviceName"))
    if (const std::string* t = nome->as_string()) r.aparelho = *t;
  db::Database banco = TRY(abrir_banco_leitura(copia));
  r.albuns = TRY(ler_albuns(banco));
  return r;
}

Result<std::vector<FotoDoAlbum>> fotos_do_album(const AppPaths& paths, std::string_view udid, std::string_view album) {
  const fs::path pasta = TRY(pasta_do_aparelho(paths, udid));
  db::Database banco = TRY(abrir_banco_leitura(pasta / kNomeDaCopia));
  return ler_fotos_do_album(banco, album);
}

}  // namespace zeva::celular
