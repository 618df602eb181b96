// The page records' JSON: key order, null for absent and non-finite values, compact text.
#include "celular/registros.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "support/desktop_locale.hpp"

using namespace zeva::celular;

namespace {
// JSON has no way to write NaN or infinity, so these values must come out as null, just like a
// value that is absent.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// The records are turned into text while the table is built, and whole strings are compared, so a
// change in key order or spacing fails as surely as a wrong value.
TEST(Records, DeviceAndBackupRecords) {
  struct Case {
    std::string json, expected;
  };
  // The largest unsigned 64-bit number guards the size fields: passed through a double it would be
  // rounded to 18446744073709551616, and through a signed integer it would turn negative. The tipo
  // key tells the page which of the three kinds of progress it got.
  const Case cases[] = {
      {serializar(EstadoDoCelular{true, {{"abc", true}, {"def", false}}}),
       R"({"servicoApple":true,"aparelhos":[{"udid":"abc","peloCabo":true},{"udid":"def","peloCabo":false}]})"},
      {serializar(EstadoDoCelular{false, {}}), R"({"servicoApple":false,"aparelhos":[]})"},
      {serializar(EventoDoAparelho{false, false}), R"({"chegou":false,"peloCabo":false})"},
      {serializar(ProgressoDoBackup{EtapaDoBackup{"conectando"}}), R"({"tipo":"etapa","etapa":"conectando"})"},
      {serializar(ProgressoDoBackup{ProgressoDeArquivos{12.5, 30}}), R"({"tipo":"progresso","porcento":12.5,"arquivos":30})"},
      {serializar(ProgressoDoBackup{ProgressoDeArquivos{kNaN, 0}}), R"({"tipo":"progresso","porcento":null,"arquivos":0})"},
      {serializar(ProgressoDoBackup{TamanhoDoAparelho{18446744073709551615ull, 1}}),
       R"({"tipo":"tamanho","ocupado":18446744073709551615,"total":1})"},
      {serializar(std::vector<ItemDoInventario>{{"sms", 3}}), R"([{"id":"sms","itens":3}])"},
      {serializar(std::vector<ItemDoInventario>{}), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
  // The named functions hand back a wrapped string, hence the dereference, and must produce the
  // same text as serializar.
  EXPECT_EQ(*serializar_progresso_do_backup(EtapaDoBackup{"x"}), R"({"tipo":"etapa","etapa":"x"})");
  EXPECT_EQ(*serializar_estado_do_celular(EstadoDoCelular{}), R"({"servicoApple":false,"aparelhos":[]})");
}

// Covers both halves of each optional part: a message with text and no media next to one with
// media and no text, and a page with and without a following one.
TEST(Records, WhatsappRecords) {
  MensagemDoWhatsapp sem_midia{"ST1", "5511@s", true, 978307200.5, 0, "oi \"você\"", std::nullopt, std::nullopt};
  // The infinite duration has to end up as null beside fields that are simply absent. The values
  // are given by position, so a field added in the middle of the struct shifts those after it.
  MidiaDaMensagem fora{std::nullopt, std::nullopt, 1234, "Media/a.jpg", std::nullopt, kInf, -23.5, -46.25,
                       std::nullopt, std::nullopt};
  MensagemDoWhatsapp com_midia{"ST2", "g@g.us", false, 0, 1, std::nullopt, "a@s", fora};
  // Numbers show their type: the real data of 0 is written 0.0, while the integers tipo and
  // original have no point. The quotes inside the text must come out escaped, and the accented
  // letter as it is.
  EXPECT_EQ(*serializar_pagina_de_mensagens(PaginaDeMensagens{{sem_midia, com_midia}, std::nullopt}),
            R"({"linhas":[{"id":"ST1","chat":"5511@s","deMim":true,"data":978307200.5,"tipo":0,"texto":"oi \"você\"",)"
            R"("autor":null,"midia":null},{"id":"ST2","chat":"g@g.us","deMim":false,"data":0.0,"tipo":1,"texto":null,)"
            R"("autor":"a@s","midia":{"sha256":null,"tamanho":null,"original":1234,"caminho":"Media/a.jpg","titulo":null,)"
            R"("duracao":null,"latitude":-23.5,"longitude":-46.25,"vcardNome":null,"vcard":null}}],"proximo":null})");
  EXPECT_EQ(serializar(PaginaDeMensagens{{}, 42}), R"({"linhas":[],"proximo":42})");
  EXPECT_EQ(serializar(ResumoDoWhatsapp{"pessoal", std::nullopt, 2, 10, 3}),
            R"({"app":"pessoal","dono":null,"conversas":2,"mensagens":10,"midiasNoAparelho":3})");
  EXPECT_EQ(serializar(LidTelefone{"1@lid", "5511"}), R"({"lid":"1@lid","pn":"5511"})");
  // A large real is written out in full with a decimal, 1500000000000.0, and not as 1.5e12.
  EXPECT_EQ(serializar(FotoDePerfil{"5511", "Media/Profile/x", 1.5e12}),
            R"({"telefone":"5511","caminho":"Media/Profile/x","conferidaEm":1500000000000.0})");
  // The whole numbers 1000 and 0 land in real fields and therefore gain a decimal: 1000.0 and 0.0.
  EXPECT_EQ(serializar(LigacaoDoWhatsapp{"ios-1-55", "55", 1000, 0, true, false, "perdida", true}),
            R"({"callId":"ios-1-55","telefone":"55","em":1000.0,"duracao":0.0,"video":true,"entrada":false,)"
            R"("desfecho":"perdida","chaveReserva":true})");
}

// An empty list stays [] and is never null, whereas an absent optional keeps its key with null, so
// the page finds the same keys in each record of a kind.
TEST(Records, PhoneDataAndPhotoRecords) {
  EXPECT_EQ(serializar(MensagemSms{"g", "+5511", "olá", 1.0, false, std::nullopt}),
            R"({"guid":"g","telefone":"+5511","texto":"olá","em":1.0,"deMim":false,"linha":null})");
  EXPECT_EQ(serializar(Nota{"k", "t", "x", kNaN, {"11 9999"}, {}}),
            R"({"chave":"k","titulo":"t","texto":"x","em":null,"telefones":["11 9999"],"emails":[]})");
  EXPECT_EQ(serializar(Contato{"1", "Ana", "a@b.c", std::nullopt, std::nullopt}),
            R"({"telefone":"1","nome":"Ana","email":"a@b.c","aniversario":null,"cargo":null})");
  // The three dates in a row share a type and could be swapped unnoticed. Only the middle one is
  // set, so 2.0 has to appear under fim, with null on both sides.
  ItemDaAgenda item{"task", "k", "t", std::nullopt, 2.0, std::nullopt, false, true, 3.25, std::nullopt, "n", {}, {"a@b.c"}};
  EXPECT_EQ(serializar(item),
            R"({"tipo":"task","chave":"k","titulo":"t","inicio":null,"fim":2.0,"prazo":null,"diaInteiro":false,)"
            R"("concluida":true,"concluidaEm":3.25,"local":null,"notas":"n","telefones":[],"emails":["a@b.c"]})");
  EXPECT_EQ(*serializar_albuns_do_aparelho(AlbunsDoAparelho{std::nullopt, {}}), R"({"aparelho":null,"albuns":[]})");
  EXPECT_EQ(serializar(AlbunsDoAparelho{"iPhone de Ana", {{"U-1", "Férias", 12}}}),
            R"({"aparelho":"iPhone de Ana","albuns":[{"uuid":"U-1","titulo":"Férias","fotos":12}]})");
  EXPECT_EQ(serializar(FotoDoAlbum{"DCIM/100APPLE/IMG_1.HEIC", "IMG_1.HEIC", -kInf, true}),
            R"({"caminho":"DCIM/100APPLE/IMG_1.HEIC","nome":"IMG_1.HEIC","criada":null,"video":true})");
}

// Writes each value, cuts it out of the JSON and reads it back; the result must be the very same
// double. The values include 0.1, which has no exact binary form, a very small one and the largest
// finite double.
TEST(Records, RealsRoundTripInShortestForm) {
  for (double v : {0.1, 1e-7, 123456789.123, 1.7976931348623157e308, -0.0}) {
    std::string s = serializar(Contato{"", "", std::nullopt, v, std::nullopt});
    // The key with its two quotes and colon is 14 characters long, so the value starts right after
    // it. It ends at the next comma, which works because cargo follows and a number must not
    // contain a comma itself.
    auto at = s.find("\"aniversario\":") + 14;
    const std::string texto = s.substr(at, s.find(',', at) - at);
    double back = 0;
    // Read back in the C form whatever the process's locale (a comma-decimal locale would stop at '.').
    auto [fim, erro] = std::from_chars(texto.data(), texto.data() + texto.size(), back);
    ASSERT_EQ(erro, std::errc{}) << texto;
    // Reading stops quietly at the first character that does not fit, so the end is checked too;
    // otherwise 12,5 would pass as 12.
    ASSERT_EQ(fim, texto.data() + texto.size()) << texto;
    EXPECT_EQ(back, v) << s;
  }
}

// The locale object has to live until the last check, as the numbers are formatted while it is in
// force.
TEST(Records, RealsAreWrittenWithAPointUnderACommaDecimalLocale) {
  zeva::test::DesktopNumericLocale virgula;
  // If the locale could not be set, the test stops here: with a point as the decimal sign the
  // checks below would pass and prove nothing.
  ASSERT_EQ(virgula.problem(), "");
  // A decimal comma would give 599616000,5, which splits the value in two and is no longer valid
  // JSON.
  EXPECT_EQ(serializar(Contato{"1", "Ana", std::nullopt, 599616000.5, std::nullopt}),
            R"({"telefone":"1","nome":"Ana","email":null,"aniversario":599616000.5,"cargo":null})");
  EXPECT_EQ(*serializar_progresso_do_backup(ProgressoDeArquivos{12.5, 3}), R"({"tipo":"progresso","porcento":12.5,"arquivos":3})");
}
