#include "celular/manifesto.hpp"

#include <array>
#include <cstring>
#include <fstream>

#include "celular/linhas.hpp"
#include "celular/pastas.hpp"

namespace fs = std::filesystem;

namespace zeva::celular {

namespace {

constexpr char kCabecalhoSqlite[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

constexpr std::string_view kArquivosDaCategoria =
    "SELECT fileID FROM Files WHERE domain = ?1 AND relativePath LIKE ?2 AND flags = 1\n"
    "               AND relativePath NOT LIKE '%-wal' AND relativePath NOT LIKE '%-shm' ORDER BY relativePath";

constexpr std::string_view kArquivosDoDominio = "SELECT relativePath, fileID FROM Files WHERE domain = ?1 AND flags = 1";

bool comeca_com_cabecalho_sqlite(const fs::path& arquivo) {
  std::ifstream in(arquivo, std::ios::binary);
  if (!in) return false;
  std::array<char, 16> lidos{};
  in.read(lidos.data(), lidos.size());
  if (in.gcount() != static_cast<std::streamsize>(lidos.size())) return false;
  return std::memcmp(lidos.data(), kCabecalhoSqlite, sizeof kCabecalhoSqlite) == 0;
}

}  // namespace

fs::path manifesto_da_pasta(const fs::path& pasta) { return pasta / "Manifest.db"; }

Result<db::Database> abrir_banco_leitura(const fs::path& arquivo) { return db::Database::open_read_only(arquivo); }

Result<void> conferir_manifesto(const fs::path& pasta) {
  fs::path manifesto = manifesto_da_pasta(pasta);
  if (!comeca_com_cabecalho_sqlite(manifesto)) return fail(std::string(TEXTO_BACKUP_CRIPTOGRAFADO));
  auto banco = abrir_banco_leitura(manifesto);
  if (!banco) return fail(std::string(TEXTO_COPIA_INCOMPLETA));
  if (!banco->query_int("SELECT count(*) FROM Files")) return fail(std::string(TEXTO_COPIA_INCOMPLETA));
  return {};
}

Result<std::vector<fs::path>> arquivos_da_categoria(const fs::path& pasta, const CategoriaDoBackup& categoria) {
  db::Database banco = TRY(abrir_banco_leitura(manifesto_da_pasta(pasta)));
  db::Statement st = TRY(banco.prepare(kArquivosDaCategoria));
  std::vector<fs::path> arquivos;
  for (std::string_view dominio : categoria.dominios) {
    // reset answers the previous domain's step failure again; that failure only ended that
    // domain's list, so it is not an error here.
    (void)st.reset();
    TRY_VOID(st.bind_text(1, dominio));
    TRY_VOID(st.bind_text(2, categoria.padrao));
    for (const std::string& file_id : coletar_textos(st, "os arquivos da categoria")) {
      auto local = arquivo_do_backup(pasta, file_id);
      if (local && arquivo_com_conteudo(*local)) arquivos.push_back(std::move(*local));
    }
  }
  return arquivos;
}

Result<std::vector<db::Database>> inventario_da_categoria(const AppPaths& paths, std::string_view udid,
                                                          const CategoriaDoBackup& categoria) {
  fs::path pasta = TRY(pasta_do_backup(paths, udid));
  std::vector<fs::path> arquivos = TRY(arquivos_da_categoria(pasta, categoria));
  std::vector<db::Database> bancos;
  bancos.reserve(arquivos.size());
  for (const auto& a : arquivos) bancos.push_back(TRY(abrir_banco_leitura(a)));
  return bancos;
}

Result<std::unordered_map<std::string, std::string>> arquivos_do_dominio(const fs::path& pasta,
                                                                         std::string_view dominio) {
  db::Database banco = TRY(abrir_banco_leitura(manifesto_da_pasta(pasta)));
  db::Statement st = TRY(banco.prepare(kArquivosDoDominio));
  TRY_VOID(st.bind_text(1, dominio));
  std::unordered_map<std::string, std::string> mapa;
  for (auto& [caminho, file_id] : coletar_pares_de_textos(st, "os arquivos do app"))
    mapa.insert_or_assign(std::move(caminho), std::move(file_id));
  return mapa;
}

}  // namespace zeva::celular
