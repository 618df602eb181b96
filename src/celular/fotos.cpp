/*
 * Reads albums and their photos from a photo database whose table and column names vary. Both
 * readers first call juncao_dos_albuns, which finds the photo table, the linking table and its two
 * columns in the schema, and then build their SQL from those names. Columns that may be absent are
 * replaced by NULL, which coalesce turns into 0, so a missing trashed or hidden flag excludes
 * nothing. The album list supplies the uuid by which one album's photos are then asked for.
 */
#include "celular/fotos.hpp"

#include <fmt/format.h>

#include "celular/datas.hpp"
#include "celular/manifesto.hpp"

namespace zeva::celular {
namespace {

// A photo's columns as stored, before the path is joined and the date and kind are converted. The
// folder and name need no optional because the query drops rows where either is null.
struct LinhaFoto {
  std::string pasta;
  std::string nome;
  std::optional<double> criada;
  std::optional<int64_t> tipo;
};

// A column name from the phone's schema goes into SQL only as a quoted identifier.
std::string identificador(std::string_view nome) {
  // A quote inside the name is doubled so that it cannot end the identifier early: a"b becomes
  // "a""b".
  std::string out = "\"";
  for (char c : nome) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Among the columns ending in `fim` and not beginning with "Z_FOK_", the smallest in byte order.
std::optional<std::string> menor_coluna(const ConjuntoDeColunas& colunas, std::string_view fim) {
  // Taking the smallest makes the choice independent of the set's order. From Z_28ALBUMS,
  // Z_3ASSETS and Z_FOK_3ASSETS, the ending "ASSETS" gives Z_3ASSETS, as the Z_FOK_ column is
  // passed over.
  std::optional<std::string> menor;
  for (const std::string& c : colunas) {
    if (!c.ends_with(fim) || c.starts_with("Z_FOK_")) continue;
    if (!menor || c < *menor) menor = c;
  }
  return menor;
}

}  // namespace

Result<db::Database> abrir_banco_de_fotos(const std::filesystem::path& arquivo) { return abrir_banco_leitura(arquivo); }

Result<JuncaoDosAlbuns> juncao_dos_albuns(db::Database& banco) {
  JuncaoDosAlbuns j;
  // ZASSET is tried first, and a table counts only if it has ZFILENAME; the columns found are kept
  // so that the readers can test for optional ones without asking the schema again.
  for (const char* tabela : {"ZASSET", "ZGENERICASSET"}) {
    ConjuntoDeColunas c = colunas_da_tabela(banco, tabela);
    if (c.contains("ZFILENAME")) {
      j.tabela_de_fotos = tabela;
      j.colunas_de_fotos = std::move(c);
      break;
    }
  }
  if (j.tabela_de_fotos.empty()) return fail(std::string(TEXTO_FORMATO_FOTOS));
  auto entidade = banco.query_int("SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = 'GenericAlbum'");
  if (!entidade) return fail(std::string(TEXTO_FORMATO_FOTOS));
  // The album entity's number completes the table name: 28 gives Z_28ASSETS. Being an integer, it
  // needs no quoting.
  j.juncao = fmt::format("Z_{}ASSETS", *entidade);
  const ConjuntoDeColunas ligacao = colunas_da_tabela(banco, j.juncao);
  const auto album = menor_coluna(ligacao, "ALBUMS");
  if (!album) return fail(std::string(TEXTO_JUNCAO_SEM_ALBUM));
  const auto foto = menor_coluna(ligacao, "ASSETS");
  if (!foto) return fail(std::string(TEXTO_JUNCAO_SEM_FOTO));
  j.coluna_do_album = identificador(*album);
  j.coluna_da_foto = identificador(*foto);
  return j;
}

Result<std::vector<Album>> ler_albuns(db::Database& banco) {
  const JuncaoDosAlbuns j = TRY(juncao_dos_albuns(banco));
  const ConjuntoDeColunas albuns = colunas_da_tabela(banco, "ZGENERICALBUM");
  // The photo count is a subquery per album that joins the photo table instead of counting link
  // rows alone, so it can apply the same trashed and hidden tests as ler_fotos_do_album. An album
  // with no matching photo still appears, with 0.
  const ColunasDaLinha colunas{
      coluna("a.ZUUID", &Album::uuid),
      coluna("a.ZTITLE", &Album::titulo),
      coluna(fmt::format("(SELECT count(*) FROM {} j JOIN {} f ON f.Z_PK = j.{}\n"
                         "                                     WHERE j.{} = a.Z_PK AND coalesce({}, 0) = 0 AND "
                         "coalesce({}, 0) = 0)",
                         j.juncao, j.tabela_de_fotos, j.coluna_da_foto, j.coluna_do_album,
                         coluna_ou_null(j.colunas_de_fotos, "f", "ZTRASHEDSTATE"),
                         coluna_ou_null(j.colunas_de_fotos, "f", "ZHIDDEN")),
             &Album::fotos),
  };
  const std::string sql = fmt::format(
      "SELECT {}\n"
      "           FROM ZGENERICALBUM a WHERE a.ZKIND = 2 AND a.ZTITLE IS NOT NULL AND coalesce({}, 0) = 0 ORDER BY "
      "a.ZTITLE",
      colunas.lista(), coluna_ou_null(albuns, "a", "ZTRASHEDSTATE"));
  db::Statement st = TRY(banco.prepare(sql));
  return ler_linhas(st, "os álbuns", colunas);
}

Result<std::vector<FotoDoAlbum>> ler_fotos_do_album(db::Database& banco, std::string_view album) {
  const JuncaoDosAlbuns j = TRY(juncao_dos_albuns(banco));
  const ConjuntoDeColunas& f = j.colunas_de_fotos;
  const ColunasDaLinha colunas{
      coluna("f.ZDIRECTORY", &LinhaFoto::pasta),
      coluna("f.ZFILENAME", &LinhaFoto::nome),
      coluna_opcional(f, "f", "ZDATECREATED", &LinhaFoto::criada),
      coluna_opcional(f, "f", "ZKIND", &LinhaFoto::tipo),
  };
  // The table and column names are formatted into the text because SQL cannot bind identifiers;
  // the album's uuid is a value and is bound as ?1.
  const std::string sql = fmt::format(
      "SELECT {} FROM {} f\n"
      "           JOIN {} j ON j.{} = f.Z_PK JOIN ZGENERICALBUM a ON a.Z_PK = j.{}\n"
      "          WHERE a.ZUUID = ?1 AND coalesce({}, 0) = 0 AND coalesce({}, 0) = 0\n"
      "            AND f.ZDIRECTORY IS NOT NULL AND f.ZFILENAME IS NOT NULL",
      colunas.lista(), j.tabela_de_fotos, j.juncao, j.coluna_da_foto, j.coluna_do_album,
      coluna_ou_null(f, "f", "ZTRASHEDSTATE"), coluna_ou_null(f, "f", "ZHIDDEN"));
  db::Statement st = TRY(banco.prepare(sql));
  TRY_VOID(st.bind_text(1, album));
  std::vector<LinhaFoto> linhas = TRY(ler_linhas(st, "as fotos do álbum", colunas));

  std::vector<FotoDoAlbum> fotos;
  fotos.reserve(linhas.size());
  // The folder's trailing slashes are dropped so that exactly one separates it from the name:
  // "DCIM/100APPLE/" and "IMG_1.JPG" give "DCIM/100APPLE/IMG_1.JPG". The path is built before the
  // name is moved out of the row, which leaves the row's name unusable.
  for (LinhaFoto& l : linhas) {
    while (!l.pasta.empty() && l.pasta.back() == '/') l.pasta.pop_back();
    FotoDoAlbum foto;
    foto.caminho = l.pasta + "/" + l.nome;
    foto.nome = std::move(l.nome);
    foto.criada = ms_desde_1970(l.criada);
    // Only kind 1 is a video; a null kind or a missing column gives false.
    foto.video = l.tipo && *l.tipo == 1;
    fotos.push_back(std::move(foto));
  }
  return fotos;
}

}  // namespace zeva::celular
