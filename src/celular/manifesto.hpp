// The backup's index, Manifest.db: which fileID holds which file of which app domain. Read-only
// lookups of a category's databases and of one domain's files, and the test of the index at the end
// of a backup (an encrypted backup yields an index that is not an SQLite file). What the lookups
// read from the index is kept between commands (indice_guardado.hpp); whether a file is present is
// asked of the disk at every call.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "celular/categorias.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace zeva::celular {

inline constexpr std::string_view TEXTO_BACKUP_CRIPTOGRAFADO =
    "Este iPhone protege os backups com uma senha, e o zeva ainda não lê backup protegido. Para trazer pelo "
    "cabo, desligue a senha de backup (no app Dispositivos Apple ou no iTunes, desmarque “Criptografar backup "
    "local” — ele pede a senha) e tente de novo. Se esqueceu a senha: no iPhone, Ajustes › Geral › Transferir ou "
    "Redefinir › Redefinir › Redefinir Todos os Ajustes (os dados ficam).";
inline constexpr std::string_view TEXTO_COPIA_INCOMPLETA = "A cópia do iPhone veio incompleta. Tente de novo.";

// folder / "Manifest.db"
std::filesystem::path manifesto_da_pasta(const std::filesystem::path& pasta);

// Opens a database file read-only as untrusted input, never creating it; SQLite's text on failure.
Result<db::Database> abrir_banco_leitura(const std::filesystem::path& arquivo);

// The index must begin with the 16 bytes "SQLite format 3\0" (else the encrypted-backup text) and
// answer "SELECT count(*) FROM Files" (else the incomplete-copy text). Any count passes.
Result<void> conferir_manifesto(const std::filesystem::path& pasta);

// The local files of a category's databases: per domain in the row's order, rows with flags 1 whose
// relativePath matches the pattern and is not a "-wal" or "-shm" companion, by relativePath; a
// fileID that is not hexadecimal or whose file is missing or empty is dropped. A failing step ends
// only that domain's list. SQLite's text when the index cannot be opened or the statement prepared
// or bound. The fileIDs are read from the index once per state of it (a list cut short by a failing
// step is not kept).
Result<std::vector<std::filesystem::path>> arquivos_da_categoria(const std::filesystem::path& pasta,
                                                                 const CategoriaDoBackup& categoria);

// The category's databases of one phone, each open read-only, in file order; the first file that
// does not open ends it with SQLite's text (nothing is handed back then).
Result<std::vector<db::Database>> inventario_da_categoria(const AppPaths& paths, std::string_view udid,
                                                          const CategoriaDoBackup& categoria);

// relativePath -> fileID of one app domain, held compactly: both texts of every row in one buffer
// and a table sorted by relativePath (an index of a heavy phone has a hundred thousand rows in the
// WhatsApp domain alone).
class ArquivosDoDominio {
 public:
  // Rows are added in the index's order; `concluir` sorts them, a later row of the same relativePath
  // replacing an earlier one. Lookups are valid only after it.
  void acrescentar(std::string_view caminho, std::string_view file_id);
  void concluir();

  std::optional<std::string_view> file_id(std::string_view caminho) const;
  size_t size() const { return entradas_.size(); }

 private:
  struct Entrada {
    size_t inicio = 0;  // the relativePath at textos_[inicio], its fileID right after it
    uint32_t caminho = 0;
    uint32_t id = 0;
  };
  std::string_view caminho_de(const Entrada& e) const { return std::string_view(textos_).substr(e.inicio, e.caminho); }

  std::string textos_;
  std::vector<Entrada> entradas_;
};

// Every relativePath of one domain (rows with flags 1) with its fileID, read now; a row whose two
// columns are not both text is skipped, a failing step ends the map there (either with one warn
// line). SQLite's text when the index cannot be opened or the statement prepared or bound.
Result<ArquivosDoDominio> arquivos_do_dominio(const std::filesystem::path& pasta, std::string_view dominio);
// The same, read once per state of the index and shared by every caller (a map cut short by a
// failing step is not kept).
Result<std::shared_ptr<const ArquivosDoDominio>> arquivos_do_dominio_guardados(const std::filesystem::path& pasta,
                                                                               std::string_view dominio);

// Drops everything kept from the index of the backup folder named `udid`: whoever rewrites or
// removes a phone's folder calls it before and after (the phone's backup reservation does).
void esquecer_indice_do_aparelho(std::string_view udid);

}  // namespace zeva::celular
