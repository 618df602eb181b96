/*
 * Builds photo libraries in the two known layouts and checks the albums and photos read back from
 * them. The layout decides the names of the photo table, the link table and its columns; the
 * fixture knows them, but the reader has to discover them from the database through
 * juncao_dos_albuns. Both ler_albuns and ler_fotos_do_album depend on that discovery, so they
 * report the same error when it fails.
 */
#include "celular/fotos.hpp"

#include <map>

#include <fmt/format.h>

#include "leitores_apoio.hpp"

namespace zeva::celular {
namespace {

using fixture::inserir;
using fixture::inserir_id;
using fixture::Layout;
using fixture::Nulo;

// Owns the writing connection together with the layout it was created with. The two must agree,
// because the layout picks the tables and columns that foto and ligar write to.
struct Biblioteca {
  db::Database b;
  Layout layout;
  int64_t foto(std::initializer_list<std::pair<std::string_view, fixture::Valor>> c) {
    return inserir_id(b, fixture::tabela_de_fotos(layout), c);
  }
  int64_t album(std::initializer_list<std::pair<std::string_view, fixture::Valor>> c) {
    return inserir_id(b, "ZGENERICALBUM", c);
  }
  void ligar(int64_t album, int64_t foto) {
    // The link table is named after the number of the album entity: 26 gives Z_26ASSETS.
    const std::string tabela = fmt::format("Z_{}ASSETS", fixture::entidade_de_album(layout));
    inserir(b, tabela, {{fixture::coluna_album(layout), album}, {fixture::coluna_foto(layout), foto}});
  }
};

// Of these five albums only Viagem and Família should be listed; the others are trashed, of
// another kind or untitled. Viagem receives all five photos so that each reason for leaving one
// out is tested in a single album.
void montar(Biblioteca& l) {
  const int64_t viagem = l.album({{"ZKIND", 2}, {"ZTITLE", "Viagem"}, {"ZUUID", "U-VIAGEM"}});
  const int64_t familia = l.album({{"ZKIND", 2}, {"ZTITLE", "Família"}, {"ZUUID", "U-FAM"}, {"ZTRASHEDSTATE", 0}});
  l.album({{"ZKIND", 2}, {"ZTITLE", "Apagado"}, {"ZUUID", "U-X"}, {"ZTRASHEDSTATE", 1}});
  l.album({{"ZKIND", 3999}, {"ZTITLE", "Pasta"}, {"ZUUID", "U-P"}});
  l.album({{"ZKIND", 2}, {"ZUUID", "U-SEM"}});
  // The extra slashes at the end of the directory must collapse into one when the file name is
  // joined to it.
  const int64_t a = l.foto({{"ZDIRECTORY", "DCIM/100APPLE///"}, {"ZFILENAME", "IMG_0001.JPG"}, {"ZDATECREATED", 700000000},
                            {"ZKIND", 0}});
  const int64_t v = l.foto({{"ZDIRECTORY", "DCIM/100APPLE"}, {"ZFILENAME", "IMG_0002.MOV"}, {"ZKIND", 1}});
  const int64_t lixo = l.foto({{"ZDIRECTORY", "DCIM"}, {"ZFILENAME", "L.JPG"}, {"ZTRASHEDSTATE", 1}});
  const int64_t oculta = l.foto({{"ZDIRECTORY", "DCIM"}, {"ZFILENAME", "H.JPG"}, {"ZHIDDEN", 1}});
  const int64_t sem_pasta = l.foto({{"ZFILENAME", "S.JPG"}});
  for (int64_t f : {a, v, lixo, oculta, sem_pasta}) l.ligar(viagem, f);
  l.ligar(familia, a);
}

TEST(Fotos, AlbumsAndTheirPhotosInBothLayouts) {
  for (Layout layout : {Layout::Novo, Layout::Antigo}) {
    SCOPED_TRACE(layout == Layout::Novo ? "ZASSET" : "ZGENERICASSET");
    test::TempDir dir;
    const auto arquivo = dir / "Photos.sqlite";
    {
      Biblioteca l{fixture::criar_fotos(arquivo, layout), layout};
      montar(l);
    }
    auto banco = abrir_banco_de_fotos(arquivo);
    ASSERT_TRUE(banco) << banco.error();
    auto albuns = ler_albuns(*banco);
    ASSERT_TRUE(albuns) << albuns.error();
    ASSERT_EQ(albuns->size(), 2u);
    EXPECT_EQ((*albuns)[0].titulo, "Família");  // by title
    EXPECT_EQ((*albuns)[0].fotos, 1);
    EXPECT_EQ((*albuns)[1].uuid, "U-VIAGEM");
    // The photo without a directory counts; trashed and hidden ones do not.
    EXPECT_EQ((*albuns)[1].fotos, 3);

    auto fotos = ler_fotos_do_album(*banco, "U-VIAGEM");
    ASSERT_TRUE(fotos) << fotos.error();
    // One fewer than the album's count of 3: the photo without a directory is counted but has no
    // path to offer, so it is not listed.
    ASSERT_EQ(fotos->size(), 2u);
    std::map<std::string, FotoDoAlbum> m;
    for (const auto& f : *fotos) m[f.nome] = f;
    EXPECT_EQ(m.at("IMG_0001.JPG").caminho, "DCIM/100APPLE/IMG_0001.JPG");
    // The stored 700000000 counts seconds from 2001-01-01, which is 978307200 in Unix time. The
    // sum is 1678307200 s, given here in milliseconds.
    EXPECT_EQ(m.at("IMG_0001.JPG").criada, 1678307200000.0);
    EXPECT_FALSE(m.at("IMG_0001.JPG").video);
    EXPECT_TRUE(m.at("IMG_0002.MOV").video);
    EXPECT_EQ(m.at("IMG_0002.MOV").criada, std::nullopt);

    // An unknown album is an empty list, not an error.
    EXPECT_TRUE(ler_fotos_do_album(*banco, "nenhum")->empty());
  }
}

TEST(Fotos, LinkTableDiscoveryAndItsErrors) {
  test::TempDir dir;
  {
    // Both photo tables have ZFILENAME: ZASSET wins. Missing flag columns count as 0.
    db::Database b = fixture::criar_fotos(dir / "ambas.sqlite");
    b.execute("CREATE TABLE ZGENERICASSET (Z_PK INTEGER PRIMARY KEY, ZFILENAME VARCHAR);"
              "ALTER TABLE ZASSET DROP COLUMN ZTRASHEDSTATE;"
              "ALTER TABLE Z_26ASSETS ADD COLUMN Z_99ASSETS INTEGER;").value();
  }
  {
    auto b = abrir_banco_de_fotos(dir / "ambas.sqlite");
    auto j = juncao_dos_albuns(*b);
    ASSERT_TRUE(j) << j.error();
    EXPECT_EQ(j->tabela_de_fotos, "ZASSET");
    EXPECT_EQ(j->juncao, "Z_26ASSETS");
    EXPECT_EQ(j->coluna_do_album, "\"Z_26ALBUMS\"");
    EXPECT_EQ(j->coluna_da_foto, "\"Z_3ASSETS\"");  // smallest in byte order; never the Z_FOK_ one
    EXPECT_TRUE(ler_albuns(*b)->empty());
  }
  struct Caso {
    const char* nome;
    const char* sql;
    std::string_view erro;
  };
  // Each case breaks one thing in a fresh library. A missing link table gives the same text as a
  // link table without an album column.
  const Caso casos[] = {
      {"no photo table", "DROP TABLE ZASSET", TEXTO_FORMATO_FOTOS},
      {"no album entity", "DELETE FROM Z_PRIMARYKEY WHERE Z_NAME = 'GenericAlbum'", TEXTO_FORMATO_FOTOS},
      {"no album column", "ALTER TABLE Z_26ASSETS RENAME COLUMN Z_26ALBUMS TO Z_FOK_26ALBUMS", TEXTO_JUNCAO_SEM_ALBUM},
      {"no photo column", "ALTER TABLE Z_26ASSETS RENAME COLUMN Z_3ASSETS TO FOTO", TEXTO_JUNCAO_SEM_FOTO},
      {"no link table", "DROP TABLE Z_26ASSETS", TEXTO_JUNCAO_SEM_ALBUM},
  };
  for (const Caso& c : casos) {
    const auto arquivo = dir / (std::string(c.nome) + ".sqlite");
    // The temporary connection closes at the end of this statement, before the file is opened
    // again for reading.
    fixture::criar_fotos(arquivo).execute(c.sql).value();
    auto b = abrir_banco_de_fotos(arquivo);
    EXPECT_EQ(ler_albuns(*b).error(), c.erro) << c.nome;
    EXPECT_EQ(ler_fotos_do_album(*b, "u").error(), c.erro) << c.nome;
  }
  // A missing file must be an error; SQLite's default way of opening would create an empty
  // database instead.
  EXPECT_FALSE(abrir_banco_de_fotos(dir / "nao-existe.sqlite"));
}

TEST(Fotos, RefusedRows) {
  test::TempDir dir;
  const auto arquivo = dir / "Photos.sqlite";
  {
    Biblioteca l{fixture::criar_fotos(arquivo), Layout::Novo};
    const int64_t a = l.album({{"ZKIND", 2}, {"ZTITLE", std::vector<uint8_t>{1}}, {"ZUUID", "U"}});
    // Unlike a contact's birthday, a creation date holding text refuses the whole row. As it is
    // the only row, the read fails.
    const int64_t f = l.foto({{"ZDIRECTORY", "D"}, {"ZFILENAME", "F"}, {"ZDATECREATED", "ontem"}});
    l.ligar(a, f);
  }
  auto b = abrir_banco_de_fotos(arquivo);
  EXPECT_EQ(ler_albuns(*b).error(), "os álbuns: as 1 linha(s) deste banco vieram num formato que o zeva ainda não lê");
  EXPECT_EQ(ler_fotos_do_album(*b, "U").error(),
            "as fotos do álbum: as 1 linha(s) deste banco vieram num formato que o zeva ainda não lê");
}

}  // namespace
}  // namespace zeva::celular
