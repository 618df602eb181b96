// Fixture databases shaped like the ones a phone's backup carries: same table names, column names
// and declared types, so SQLite's type affinity stores values as the phone's apps do. Core Data date
// columns are declared TIMESTAMP (NUMERIC affinity): a whole-second date is stored as an INTEGER and
// the readers must take it as a real. Each database comes in the layouts the readers probe for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace zeva::fixture {

// Which generation of a database's schema to write.
enum class Layout {
  Novo,    // current phone systems: every column the readers know
  Antigo,  // older phone systems: the optional columns and tables they lacked
};

// A cell value for `inserir`: NULL, INTEGER, REAL, TEXT or BLOB.
struct Nulo {};
using Valor = std::variant<Nulo, int64_t, int, double, std::string, const char*, std::vector<uint8_t>>;

// Inserts one row with the named columns bound as parameters; aborts the test on failure.
void inserir(db::Database& banco, std::string_view tabela,
             std::initializer_list<std::pair<std::string_view, Valor>> colunas);
// Returns the new row's ROWID.
int64_t inserir_id(db::Database& banco, std::string_view tabela,
                   std::initializer_list<std::pair<std::string_view, Valor>> colunas);

// Creates the file (replacing it) with the schema and returns a read-write connection.
db::Database criar_sms(const std::filesystem::path& arquivo, Layout layout = Layout::Novo);
db::Database criar_notas(const std::filesystem::path& arquivo, Layout layout = Layout::Novo);
db::Database criar_contatos(const std::filesystem::path& arquivo, Layout layout = Layout::Novo);
db::Database criar_lembretes(const std::filesystem::path& arquivo, Layout layout = Layout::Novo);
db::Database criar_calendario(const std::filesystem::path& arquivo, Layout layout = Layout::Novo);
// Novo: ZASSET and the link table Z_26ASSETS (Z_26ALBUMS, Z_3ASSETS, Z_FOK_3ASSETS);
// Antigo: ZGENERICASSET and Z_25ASSETS (Z_25ALBUMS, Z_34ASSETS, Z_FOK_34ASSETS).
db::Database criar_fotos(const std::filesystem::path& arquivo, Layout layout = Layout::Novo);
// Novo: with ZWAAGGREGATECALLEVENT; Antigo: without it.
db::Database criar_ligacoes_whatsapp(const std::filesystem::path& arquivo, Layout layout = Layout::Novo);
db::Database criar_lids_whatsapp(const std::filesystem::path& arquivo);

// The album entity number of each photo layout (the link table is "Z_{}ASSETS").
int entidade_de_album(Layout layout);
const char* tabela_de_fotos(Layout layout);
const char* coluna_album(Layout layout);
const char* coluna_foto(Layout layout);

// A note body as the Notes app stores it: the text in protobuf fields 2 > 3 > 2, gzip-compressed
// (or zlib when `zlib` is true).
std::vector<uint8_t> corpo_de_nota(std::string_view texto, bool zlib = false);
// The protobuf message alone (uncompressed).
std::vector<uint8_t> protobuf_de_nota(std::string_view texto);
// Compresses any bytes as gzip or zlib.
std::vector<uint8_t> comprimir(std::span<const uint8_t> dados, bool zlib = false);

// An archived-string blob as the SMS app stores it in attributedBody: "NSString", 5 bytes, then the
// length marker (below 0x80: one byte; 0x81: two bytes little-endian; 0x82: four) and the text.
std::vector<uint8_t> attributed_body(std::string_view texto);

}  // namespace zeva::fixture
