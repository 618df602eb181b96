// The backup's index, Manifest.db: which fileID holds which file of which app domain. Read-only
// lookups of a category's databases and of one domain's files, and the test of the index at the end
// of a backup (an encrypted backup yields an index that is not an SQLite file).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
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
// fileID that is not hexadecimal or whose file is missing or empty is dropped. SQLite's text when
// the index cannot be opened or the statement prepared or bound.
Result<std::vector<std::filesystem::path>> arquivos_da_categoria(const std::filesystem::path& pasta,
                                                                 const CategoriaDoBackup& categoria);

// The category's databases of one phone, each open read-only, in file order; the first file that
// does not open ends it with SQLite's text (nothing is handed back then).
Result<std::vector<db::Database>> inventario_da_categoria(const AppPaths& paths, std::string_view udid,
                                                          const CategoriaDoBackup& categoria);

// Every relativePath of one domain (rows with flags 1) mapped to its fileID; a row whose two columns
// are not both text is skipped, a failing step ends the map there (either with one warn line), and
// a later row of the same relativePath replaces an earlier one. SQLite's text when the index cannot be opened or the
// statement prepared or bound.
Result<std::unordered_map<std::string, std::string>> arquivos_do_dominio(const std::filesystem::path& pasta,
                                                                         std::string_view dominio);

}  // namespace zeva::celular
