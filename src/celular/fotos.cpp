#include "celular/fotos.hpp"

#include <fmt/format.h>

#include "celular/datas.hpp"
#include "celular/manifesto.hpp"

namespace zeva::celular {
namespace {

// A column name from the phone's schema goes into SQL only as a quoted identifier.
std::string identificador(std::string_view nome) {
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
  const std::string sql = fmt::format(
      "SELECT a.ZUUID, a.ZTITLE, (SELECT count(*) FROM {} j JOIN {} f ON f.Z_PK = j.{}\n"
      "                                     WHERE j.{} = a.Z_PK AND coalesce({}, 0) = 0 AND coalesce({}, 0) = 0)\n"
      "           FROM ZGENERICALBUM a WHERE a.ZKIND = 2 AND a.ZTITLE IS NOT NULL AND coalesce({}, 0) = 0 ORDER BY "
      "a.ZTITLE",
      j.juncao, j.tabela_de_fotos, j.coluna_da_foto, j.coluna_do_album,
      coluna_ou_null(j.colunas_de_fotos, "f", "ZTRASHEDSTATE"), coluna_ou_null(j.colunas_de_fotos, "f", "ZHIDDEN"),
      coluna_ou_null(albuns, "a", "ZTRASHEDSTATE"));
  db::Statement st = TRY(banco.prepare(sql));
  return ler_linhas(st, "os álbuns", [](const Linha& l) -> Result<Album> {
    Album a;
    a.uuid = TRY(l.texto(0));
    a.titulo = TRY(l.texto(1));
    a.fotos = TRY(l.inteiro(2));
    return a;
  });
}

Result<std::vector<FotoDoAlbum>> ler_fotos_do_album(db::Database& banco, std::string_view album) {
  const JuncaoDosAlbuns j = TRY(juncao_dos_albuns(banco));
  const ConjuntoDeColunas& f = j.colunas_de_fotos;
  const std::string sql = fmt::format(
      "SELECT f.ZDIRECTORY, f.ZFILENAME, {}, {} FROM {} f\n"
      "           JOIN {} j ON j.{} = f.Z_PK JOIN ZGENERICALBUM a ON a.Z_PK = j.{}\n"
      "          WHERE a.ZUUID = ?1 AND coalesce({}, 0) = 0 AND coalesce({}, 0) = 0\n"
      "            AND f.ZDIRECTORY IS NOT NULL AND f.ZFILENAME IS NOT NULL",
      coluna_ou_null(f, "f", "ZDATECREATED"), coluna_ou_null(f, "f", "ZKIND"), j.tabela_de_fotos, j.juncao,
      j.coluna_da_foto, j.coluna_do_album, coluna_ou_null(f, "f", "ZTRASHEDSTATE"), coluna_ou_null(f, "f", "ZHIDDEN"));
  db::Statement st = TRY(banco.prepare(sql));
  TRY_VOID(st.bind_text(1, album));
  return ler_linhas(st, "as fotos do álbum", [](const Linha& l) -> Result<FotoDoAlbum> {
    std::string pasta = TRY(l.texto(0));
    std::string nome = TRY(l.texto(1));
    const std::optional<double> criada = TRY(l.real_opcional(2));
    const std::optional<int64_t> tipo = TRY(l.inteiro_opcional(3));
    while (!pasta.empty() && pasta.back() == '/') pasta.pop_back();
    FotoDoAlbum foto;
    foto.caminho = pasta + "/" + nome;
    foto.nome = std::move(nome);
    foto.criada = ms_desde_1970(criada);
    foto.video = tipo && *tipo == 1;
    return foto;
  });
}

}  // namespace zeva::celular
