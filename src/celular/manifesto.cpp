/*
 * Finds the stored files of a phone backup through the Files table of its Manifest.db. A lookup
 * goes by category, giving paths that are checked on disk, or by app domain, giving an index from
 * relativePath to fileID. Both open the manifest read-only, walk the rows with percorrer and clear
 * `guardar` when a step fails, so that the two process-wide stores can tell a complete answer from
 * one cut short. An ArquivosDoDominio must be filled with acrescentar and closed with concluir
 * before file_id may search it.
 */
#include "celular/manifesto.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <limits>

#include "celular/indice_guardado.hpp"
#include "celular/linhas.hpp"
#include "celular/pastas.hpp"

namespace fs = std::filesystem;

namespace zeva::celular {

namespace {

// The 16 bytes that open every SQLite 3 database file; the closing NUL is part of them and is
// compared too.
constexpr char kCabecalhoSqlite[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// SQLite keeps -wal and -shm files beside a database, and a broad pattern would match them as
// well. They must stay out because inventario_da_categoria opens each path it gets as a database.
constexpr std::string_view kArquivosDaCategoria =
    "SELECT fileID FROM Files WHERE domain = ?1 AND relativePath LIKE ?2 AND flags = 1\n"
    "               AND relativePath NOT LIKE '%-wal' AND relativePath NOT LIKE '%-shm' ORDER BY relativePath";

// Needs no ORDER BY, since concluir sorts the entries in the byte order that file_id's search
// uses.
constexpr std::string_view kArquivosDoDominio = "SELECT relativePath, fileID FROM Files WHERE domain = ?1 AND flags = 1";

bool comeca_com_cabecalho_sqlite(const fs::path& arquivo) {
  std::ifstream in(arquivo, std::ios::binary);
  if (!in) return false;
  std::array<char, 16> lidos{};
  in.read(lidos.data(), lidos.size());
  // A file shorter than the header fails here, before the comparison.
  if (in.gcount() != static_cast<std::streamsize>(lidos.size())) return false;
  return std::memcmp(lidos.data(), kCabecalhoSqlite, sizeof kCabecalhoSqlite) == 0;
}

// How a walk over a lookup's rows went: rows taken, rows refused (a failing step counts as one),
// and whether a step failed, which leaves the answer incomplete.
struct Percurso {
  uint64_t lidas = 0;
  uint64_t recusadas = 0;
  bool passo_falhou = false;
};

// Steps `st` to its end, handing each row to `tomar` (false: the row is refused). A failing step
// ends the walk. The refused rows are logged once under `assunto`.
template <class F>
Percurso percorrer(db::Statement& st, std::string_view assunto, F&& tomar) {
  Percurso p;
  for (;;) {
    auto passo = st.step();
    if (!passo) {
      p.passo_falhou = true;
      ++p.recusadas;
      break;
    }
    if (!*passo) break;
    if (tomar(st)) {
      ++p.lidas;
    } else {
      ++p.recusadas;
    }
  }
  if (p.recusadas > 0) avisar_linhas_recusadas(assunto, p.recusadas, p.lidas);
  return p;
}

// The fileIDs of a category's rows, per domain in order.
using IdsDaCategoria = std::vector<std::string>;

Result<IndiceGuardado<IdsDaCategoria>::Lido> ler_ids_da_categoria(const fs::path& pasta,
                                                                  const CategoriaDoBackup& categoria) {
  db::Database banco = TRY(abrir_banco_leitura(manifesto_da_pasta(pasta)));
  db::Statement st = TRY(banco.prepare(kArquivosDaCategoria));
  IndiceGuardado<IdsDaCategoria>::Lido lido;
  for (std::string_view dominio : categoria.dominios) {
    // reset answers the previous domain's step failure again; that failure only ended that
    // domain's list, so it is not an error here.
    (void)st.reset();
    // SQLite refuses to bind to a statement that was stepped after its last reset, so the reset
    // has to come first.
    TRY_VOID(st.bind_text(1, dominio));
    TRY_VOID(st.bind_text(2, categoria.padrao));
    const Percurso p = percorrer(st, "os arquivos da categoria", [&](const db::Statement& linha) {
      auto id = linha.text(0);
      if (!id) return false;
      lido.valor.push_back(std::move(id).value());
      return true;
    });
    // One failed domain marks the whole category's answer, though the fileIDs already read stay
    // and the next domains are still tried. Rows that were merely refused do not touch the flag.
    if (p.passo_falhou) lido.guardar = false;
  }
  return lido;
}

Result<IndiceGuardado<ArquivosDoDominio>::Lido> ler_arquivos_do_dominio(const fs::path& pasta,
                                                                        std::string_view dominio) {
  db::Database banco = TRY(abrir_banco_leitura(manifesto_da_pasta(pasta)));
  db::Statement st = TRY(banco.prepare(kArquivosDoDominio));
  TRY_VOID(st.bind_text(1, dominio));
  IndiceGuardado<ArquivosDoDominio>::Lido lido;
  const Percurso p = percorrer(st, "os arquivos do app", [&](const db::Statement& linha) {
    // Both texts are read before anything is added, so a bad fileID leaves no path without its
    // partner.
    auto caminho = linha.text(0);
    if (!caminho) return false;
    auto id = linha.text(1);
    if (!id) return false;
    lido.valor.acrescentar(*caminho, *id);
    return true;
  });
  // Needed even when the walk was cut short, because file_id searches by halves and would miss
  // entries in an unsorted list.
  lido.valor.concluir();
  lido.guardar = !p.passo_falhou;
  return lido;
}

// Two WhatsApp apps of two phones; the category lists are a few fileIDs each.
IndiceGuardado<ArquivosDoDominio>& dominios_guardados() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together, and then lasts as long as the process.
  static IndiceGuardado<ArquivosDoDominio> guardados(4);
  return guardados;
}
IndiceGuardado<IdsDaCategoria>& categorias_guardadas() {
  static IndiceGuardado<IdsDaCategoria> guardadas(32);
  return guardadas;
}

// The key holds the whole definition, so two categories with one id but different patterns or
// domains do not share an answer. The line breaks keep the parts apart: domains "a", "bc" and
// "ab", "c" would otherwise both read "abc".
std::string chave_da_categoria(const CategoriaDoBackup& categoria) {
  std::string chave;
  chave.append(categoria.id).push_back('\n');
  chave.append(categoria.padrao).push_back('\n');
  for (std::string_view d : categoria.dominios) chave.append(d).push_back('\n');
  return chave;
}

}  // namespace

fs::path manifesto_da_pasta(const fs::path& pasta) { return pasta / "Manifest.db"; }

Result<db::Database> abrir_banco_leitura(const fs::path& arquivo) { return db::Database::open_read_only(arquivo); }

Result<void> conferir_manifesto(const fs::path& pasta) {
  fs::path manifesto = manifesto_da_pasta(pasta);
  // The header is tested before SQLite sees the file, since an encrypted manifest does not begin
  // with it. Failures after this point are reported as an incomplete copy.
  if (!comeca_com_cabecalho_sqlite(manifesto)) return fail(std::string(TEXTO_BACKUP_CRIPTOGRAFADO));
  auto banco = abrir_banco_leitura(manifesto);
  if (!banco) return fail(std::string(TEXTO_COPIA_INCOMPLETA));
  // Opening alone reads little of the file, so it takes this query to show that the Files table is
  // there and can be read. A count of 0 passes.
  if (!banco->query_int("SELECT count(*) FROM Files")) return fail(std::string(TEXTO_COPIA_INCOMPLETA));
  return {};
}

Result<std::vector<fs::path>> arquivos_da_categoria(const fs::path& pasta, const CategoriaDoBackup& categoria) {
  const auto ids = TRY(categorias_guardadas().obter(pasta, chave_da_categoria(categoria),
                                                    [&] { return ler_ids_da_categoria(pasta, categoria); }));
  std::vector<fs::path> arquivos;
  for (const std::string& file_id : *ids) {
    // The stored list holds only fileIDs; the disk is looked at on each call, so a file that has
    // since disappeared drops out without an error.
    auto local = arquivo_do_backup(pasta, file_id);
    if (local && arquivo_com_conteudo(*local)) arquivos.push_back(std::move(*local));
  }
  return arquivos;
}

Result<std::vector<db::Database>> inventario_da_categoria(const AppPaths& paths, std::string_view udid,
                                                          const CategoriaDoBackup& categoria) {
  fs::path pasta = TRY(pasta_do_backup(paths, udid));
  std::vector<fs::path> arquivos = TRY(arquivos_da_categoria(pasta, categoria));
  std::vector<db::Database> bancos;
  bancos.reserve(arquivos.size());
  // All or nothing: one database that does not open fails the whole inventory, and those already
  // opened are closed with the vector.
  for (const auto& a : arquivos) bancos.push_back(TRY(abrir_banco_leitura(a)));
  return bancos;
}

void ArquivosDoDominio::acrescentar(std::string_view caminho, std::string_view file_id) {
  // SQLite's texts stop far below 4 GiB (its length limit); anything longer is not a path.
  if (caminho.size() > std::numeric_limits<uint32_t>::max() || file_id.size() > std::numeric_limits<uint32_t>::max())
    return;
  // The start is taken before the texts are appended, so this line must stay ahead of the next.
  // Path and fileID lie back to back without a separator: at start 10, "a/b" and "0f12" give the
  // entry {10, 3, 4}. Offsets stay valid when the string grows, where pointers would not.
  entradas_.push_back(Entrada{textos_.size(), static_cast<uint32_t>(caminho.size()), static_cast<uint32_t>(file_id.size())});
  textos_.append(caminho).append(file_id);
}

void ArquivosDoDominio::concluir() {
  // The sort must be stable, as equal paths have to keep the order in which they were added.
  // Adding a=1, b=2, a=3 sorts to a=1, a=3, b=2, and the loop below leaves a=3, b=2.
  std::stable_sort(entradas_.begin(), entradas_.end(),
                   [&](const Entrada& a, const Entrada& b) { return caminho_de(a) < caminho_de(b); });
  // Of each run of one relativePath, the last row added stands.
  std::vector<Entrada> unicas;
  unicas.reserve(entradas_.size());
  for (size_t i = 0; i < entradas_.size(); ++i) {
    if (i + 1 < entradas_.size() && caminho_de(entradas_[i]) == caminho_de(entradas_[i + 1])) continue;
    unicas.push_back(entradas_[i]);
  }
  entradas_ = std::move(unicas);
  // Gives back spare capacity only. The texts of dropped entries remain, so the offsets of the
  // others still hold.
  textos_.shrink_to_fit();
}

std::optional<std::string_view> ArquivosDoDominio::file_id(std::string_view caminho) const {
  auto it = std::lower_bound(entradas_.begin(), entradas_.end(), caminho,
                             [&](const Entrada& e, std::string_view c) { return caminho_de(e) < c; });
  if (it == entradas_.end() || caminho_de(*it) != caminho) return std::nullopt;
  // The fileID begins where the path ends: {10, 3, 4} gives four bytes from 13. The view points
  // into this object and is valid only while the object lives unchanged.
  return std::string_view(textos_).substr(it->inicio + it->caminho, it->id);
}

// Reads the manifest anew on each call and hands the caller its own copy. `guardar` is not
// consulted, so a walk cut short still returns the entries it reached.
Result<ArquivosDoDominio> arquivos_do_dominio(const fs::path& pasta, std::string_view dominio) {
  return std::move(TRY(ler_arquivos_do_dominio(pasta, dominio)).valor);
}

// The index is shared and const. A caller must hold the pointer for as long as it uses views
// obtained from file_id.
Result<std::shared_ptr<const ArquivosDoDominio>> arquivos_do_dominio_guardados(const fs::path& pasta,
                                                                               std::string_view dominio) {
  return dominios_guardados().obter(pasta, dominio, [&] { return ler_arquivos_do_dominio(pasta, dominio); });
}

// Both stores derive from the same manifest, so they are cleared together; otherwise categories
// and domains could answer from different states of the backup. Pointers already handed out keep
// their index alive.
void esquecer_indice_do_aparelho(std::string_view udid) {
  dominios_guardados().esquecer(udid);
  categorias_guardadas().esquecer(udid);
}

}  // namespace zeva::celular
