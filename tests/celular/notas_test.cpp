/*
 * Writes small note databases into a temporary folder, reopens them and checks what ler_notas
 * makes of them: which notes are kept, how their key, text and date are worked out, and which
 * databases are refused. A note is two linked rows, one with its details and one with its body,
 * and the nota helper writes both. The writing connection is closed, by an inner block or as a
 * temporary, before reabrir opens the same file for reading.
 */
#include "celular/notas.hpp"

#include <map>
#include <regex>

#include "celular/corpo_da_nota.hpp"
#include "core/log.hpp"
#include "leitores_apoio.hpp"

namespace zeva::celular {
namespace {

using fixture::inserir;
using fixture::inserir_id;
using fixture::Nulo;

// Lets the checks find a note without relying on the order of the result. Notes with the same
// title collapse into the last one, so each note in a test needs its own.
std::map<std::string, Nota> por_titulo(const std::vector<Nota>& v) {
  std::map<std::string, Nota> m;
  for (const auto& x : v) m[x.titulo] = x;
  return m;
}

// The details row goes in first because the body row refers to it by the key that insert returns.
// With Nulo as corpo the body row still exists, only with a NULL in it.
void nota(db::Database& b, std::initializer_list<std::pair<std::string_view, fixture::Valor>> colunas,
          fixture::Valor corpo) {
  const int64_t pk = inserir_id(b, "ZICCLOUDSYNCINGOBJECT", colunas);
  inserir(b, "ZICNOTEDATA", {{"ZNOTE", pk}, {"ZDATA", corpo}});
}

// Five of the nine notes are kept. Four are left out although a number is written in each: one has
// it only in the title, and the others are password protected, marked for deletion or in a folder
// of type 1.
TEST(LerNotas, NotesThatMentionAPhoneOrEmail) {
  test::TempDir dir;
  const auto arquivo = dir / "NoteStore.sqlite";
  const std::string longa(100, 'L');
  {
    db::Database b = fixture::criar_notas(arquivo);
    // Folders are rows of the same table as notes, told apart here by ZFOLDERTYPE. The two types
    // let one note be dropped for its folder and another kept in spite of having one.
    const int64_t apagadas = inserir_id(b, "ZICCLOUDSYNCINGOBJECT", {{"ZFOLDERTYPE", 1}});
    const int64_t comum = inserir_id(b, "ZICCLOUDSYNCINGOBJECT", {{"ZFOLDERTYPE", 0}});
    // Whole seconds in a TIMESTAMP column are stored as INTEGER.
    nota(b, {{"ZTITLE1", " Fornecedor "}, {"ZIDENTIFIER", "ID-1"}, {"ZMODIFICATIONDATE1", 700000000.0}, {"ZFOLDER", comum}},
         fixture::corpo_de_nota("Fornecedor\nligar (11) 98765-4321 ou ana@x.com"));
    nota(b, {{"ZMODIFICATIONDATE1", 0.5}}, fixture::corpo_de_nota(longa + " tel 11987654321\nsegunda linha", true));
    nota(b, {{"ZTITLE1", "Só título 11987654321"}}, fixture::corpo_de_nota("nada aqui"));
    // The body holds only spaces and U+FFFC, the object replacement character. Nothing is left of
    // it as text, so the snippet is used, trimmed.
    nota(b, {{"ZTITLE1", "Pelo resumo"}, {"ZSNIPPET", " resumo 3333-4444 "}},
         fixture::corpo_de_nota(" \xEF\xBF\xBC "));
    nota(b, {{"ZTITLE1", "Sem corpo"}, {"ZSNIPPET", "x@y.com"}}, Nulo{});
    nota(b, {{"ZTITLE1", "Protegida"}, {"ZISPASSWORDPROTECTED", 1}}, fixture::corpo_de_nota("11987654321"));
    nota(b, {{"ZTITLE1", "Apagada"}, {"ZMARKEDFORDELETION", 1}}, fixture::corpo_de_nota("11987654321"));
    nota(b, {{"ZTITLE1", "Na lixeira"}, {"ZFOLDER", apagadas}}, fixture::corpo_de_nota("11987654321"));
    nota(b, {{"ZTITLE1", "Sem chave"}}, fixture::corpo_de_nota("11987654321"));
  }
  db::Database b = reabrir(arquivo);
  auto r = ler_notas(b);
  ASSERT_TRUE(r) << r.error();
  const auto m = por_titulo(*r);
  ASSERT_EQ(m.size(), 5u) << testing::PrintToString(r->size());

  const Nota& f = m.at("Fornecedor");
  EXPECT_EQ(f.chave, "ID-1");
  EXPECT_EQ(f.texto, "Fornecedor\nligar (11) 98765-4321 ou ana@x.com");
  // Stored dates count seconds from 2001 and results count milliseconds from 1970: (700000000 +
  // 978307200) * 1000 = 1678307200000.
  EXPECT_EQ(f.em, 1678307200000.0);
  EXPECT_EQ(f.telefones, std::vector<std::string>{"(11) 98765-4321"});
  EXPECT_EQ(f.emails, std::vector<std::string>{"ana@x.com"});

  // No title: the first line cut after 80 characters; a zlib body reads the same.
  const Nota& sem_titulo = m.at(std::string(80, 'L'));
  EXPECT_EQ(sem_titulo.em, (0.5 + 978307200.0) * 1000.0);
  EXPECT_EQ(sem_titulo.telefones, std::vector<std::string>{"11987654321"});

  EXPECT_EQ(m.at("Pelo resumo").texto, "resumo 3333-4444");
  EXPECT_EQ(m.at("Sem corpo").emails, std::vector<std::string>{"x@y.com"});

  const Nota& sem_chave = m.at("Sem chave");
  // Without an identifier the key is made up by the reader. Only its shape is pinned, so
  // 9-0-1a2b3c4d would pass.
  EXPECT_TRUE(std::regex_match(sem_chave.chave, std::regex("\\d+-0-[0-9a-f]{8}"))) << sem_chave.chave;
  EXPECT_EQ(sem_chave.em, std::nullopt);
}

// The older layout still yields a note whose ZFOLDER points at no folder row. Its date of 0 is a
// real date, unlike the missing date above, which stays empty.
TEST(LerNotas, OlderLayoutKeepsNotesOfEveryFolderAndModificationZeroIsThe2001Epoch) {
  test::TempDir dir;
  {
    db::Database b = fixture::criar_notas(dir / "n.sqlite", fixture::Layout::Antigo);
    nota(b, {{"ZTITLE1", "a"}, {"ZFOLDER", 1}, {"ZMODIFICATIONDATE1", 0}}, fixture::corpo_de_nota("11987654321"));
  }
  db::Database b = reabrir(dir / "n.sqlite");
  auto r = ler_notas(b);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].em, 978307200000.0);
}

TEST(LerNotas, TooLargeBodiesAreLeftOutAndCounted) {
  test::TempDir dir;
  {
    db::Database b = fixture::criar_notas(dir / "n.sqlite");
    // The text alone is as long as the limit, so the protobuf around it takes the body over.
    // Repeated letters compress to very little, which means the limit has to apply to the unpacked
    // size. The snippet holds a phone number to show that an oversized body does not fall back on
    // it.
    std::vector<uint8_t> grande = fixture::protobuf_de_nota(std::string(kMaiorCorpoDeNota, 'a'));
    nota(b, {{"ZTITLE1", "grande"}, {"ZSNIPPET", "11987654321"}}, fixture::comprimir(grande));
    nota(b, {{"ZTITLE1", "pequena"}}, fixture::corpo_de_nota("11987654321"));
  }
  // Capture has to begin before ler_notas runs, since the left-out note is reported only in the
  // log and not in the result.
  ScopedLogCapture log;
  db::Database b = reabrir(dir / "n.sqlite");
  auto r = ler_notas(b);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].titulo, "pequena");
  EXPECT_TRUE(log->contains("[celular] 1 nota(s) acima de 8 MiB ficaram de fora"));
}

TEST(LerNotas, FormatErrorsAndRefusedRows) {
  test::TempDir dir;
  {
    db::Database b = reabrir(arquivo_que_nao_e_banco(dir));
    EXPECT_EQ(ler_notas(b).error(), TEXTO_FORMATO_NOTAS);
  }
  {
    // The database is a temporary, closed at the end of this statement, before the next line opens
    // the file again.
    fixture::criar_notas(dir / "sem_data.sqlite").execute("ALTER TABLE ZICNOTEDATA DROP COLUMN ZDATA").value();
    db::Database b = reabrir(dir / "sem_data.sqlite");
    EXPECT_EQ(ler_notas(b).error(), TEXTO_FORMATO_NOTAS);
  }
  {
    db::Database b = fixture::criar_notas(dir / "ruins.sqlite");
    // A title stored as a blob and a date stored as words. Both bodies hold a phone number, so
    // only the column types can keep these notes out.
    nota(b, {{"ZTITLE1", std::vector<uint8_t>{1, 2}}}, fixture::corpo_de_nota("11987654321"));
    nota(b, {{"ZTITLE1", "x"}, {"ZMODIFICATIONDATE1", "ontem"}}, fixture::corpo_de_nota("11987654321"));
  }
  db::Database b = reabrir(dir / "ruins.sqlite");
  // When no row of the database could be read, the caller gets an error with the count and not an
  // empty list.
  EXPECT_EQ(ler_notas(b).error(), "as Notas: as 2 linha(s) deste banco vieram num formato que o zeva ainda não lê");
}

}  // namespace
}  // namespace zeva::celular
