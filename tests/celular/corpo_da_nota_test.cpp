#include "celular/corpo_da_nota.hpp"
#include "celular/protobuf.hpp"

#include <gtest/gtest.h>

#include "peers/phone_db/bancos_do_celular.hpp"

namespace zeva::celular {
namespace {

using Bytes = std::vector<uint8_t>;

std::optional<std::string> campo(const Bytes& b, uint64_t n) {
  auto r = campo_protobuf(b, n);
  if (!r) return std::nullopt;
  return std::string(r->begin(), r->end());
}

TEST(Protobuf, FindsTheFirstLengthDelimitedFieldAndRefusesMalformedWalks) {
  const Bytes exemplo = {0x08, 0x96, 0x01, 0x12, 0x03, 'a', 'b', 'c'};
  EXPECT_EQ(campo(exemplo, 2), "abc");
  EXPECT_EQ(campo(exemplo, 1), std::nullopt);  // field 1 is a varint there

  struct Caso {
    const char* nome;
    Bytes dados;
    uint64_t numero;
    std::optional<std::string> esperado;
  };
  const Caso casos[] = {
      {"first of two fields with the number", {0x12, 0x01, 'x', 0x12, 0x01, 'y'}, 2, "x"},
      {"skips fixed64 and fixed32", {0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x15, 1, 2, 3, 4, 0x12, 0x01, 'z'}, 2, "z"},
      {"skips another length-delimited field", {0x0A, 0x02, 'q', 'q', 0x12, 0x01, 'k'}, 2, "k"},
      {"empty field", {0x12, 0x00}, 2, ""},
      {"length past the end", {0x12, 0x05, 'a'}, 2, std::nullopt},
      {"huge length", {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 2, std::nullopt},
      {"skip landing exactly at the end", {0x0A, 0x01, 'a'}, 2, std::nullopt},
      {"skip past the end", {0x09, 1, 2}, 2, std::nullopt},
      {"group wire type stops", {0x0B, 0x12, 0x01, 'a'}, 2, std::nullopt},
      {"wire type 7 stops", {0x0F, 0x12, 0x01, 'a'}, 2, std::nullopt},
      {"varint longer than 10 bytes", {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x12, 0x01, 'a'},
       2, std::nullopt},
      {"truncated tag", {0x92}, 2, std::nullopt},
      {"truncated length", {0x12}, 2, std::nullopt},
      {"empty message", {}, 2, std::nullopt},
      {"a 10-byte varint is fine", {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x12, 0x01, 'a'},
       2, "a"},
  };
  for (const Caso& c : casos) EXPECT_EQ(campo(c.dados, c.numero), c.esperado) << c.nome;
}

TEST(CorpoDaNota, ReadsGzipAndZlibBodiesAndDropsObjectReplacementCharacters) {
  const std::string texto = "  Ligar para Ana\n(11) 98765-4321 \xEF\xBF\xBC fim ";
  for (bool zlib : {false, true}) {
    const TextoDaNota t = texto_do_corpo_da_nota(fixture::corpo_de_nota(texto, zlib));
    ASSERT_TRUE(t.texto.has_value()) << zlib;
    EXPECT_EQ(*t.texto, "Ligar para Ana\n(11) 98765-4321  fim");
    EXPECT_FALSE(t.grande_demais);
  }
  // Only object replacement characters and spaces: no body text.
  EXPECT_FALSE(texto_do_corpo_da_nota(fixture::corpo_de_nota(" \xEF\xBF\xBC\xEF\xBF\xBC ")).texto);
  // Invalid UTF-8 is replaced, not refused.
  EXPECT_EQ(texto_do_corpo_da_nota(fixture::corpo_de_nota("a\xFF" "b")).texto, "a\xEF\xBF\xBD" "b");
  // Neither gzip nor zlib, a truncated stream, a stream without the path: no body text.
  const Bytes lixo = {1, 2, 3, 4, 5};
  EXPECT_FALSE(texto_do_corpo_da_nota(lixo).texto);
  Bytes cortado = fixture::corpo_de_nota("texto longo o bastante para cortar");
  cortado.resize(cortado.size() / 2);
  EXPECT_FALSE(texto_do_corpo_da_nota(cortado).texto);
  const Bytes sem_caminho = {0x12, 0x02, 0x08, 0x01};
  EXPECT_FALSE(texto_do_corpo_da_nota(fixture::comprimir(sem_caminho)).texto);
}

TEST(CorpoDaNota, EightMebibytesIsTheLimitOfTheDecompressedBody) {
  // A protobuf document of exactly 8 MiB once decompressed is read; one byte more is too large.
  auto documento = [](size_t total) {
    // The lengths are 4-byte varints at this size, so the document grows one byte per text byte.
    auto com = [](size_t n) { return fixture::protobuf_de_nota(std::string(n, 'a') + " 11987654321"); };
    const size_t base = com(total - 100).size();
    return com(total - 100 + (total - base));
  };
  const Bytes exato = documento(kMaiorCorpoDeNota);
  ASSERT_EQ(exato.size(), kMaiorCorpoDeNota);
  const TextoDaNota lido = texto_do_corpo_da_nota(fixture::comprimir(exato));
  EXPECT_FALSE(lido.grande_demais);
  ASSERT_TRUE(lido.texto);
  EXPECT_TRUE(lido.texto->ends_with("11987654321"));

  const Bytes demais = documento(kMaiorCorpoDeNota + 1);
  ASSERT_EQ(demais.size(), kMaiorCorpoDeNota + 1);
  const TextoDaNota grande = texto_do_corpo_da_nota(fixture::comprimir(demais, true));
  EXPECT_TRUE(grande.grande_demais);
  EXPECT_FALSE(grande.texto);

  // A bomb that claims far more stops at the limit plus one byte.
  const Bytes zeros(64u << 20, 0);
  const auto saida = inflar_gzip_ou_zlib(fixture::comprimir(zeros), kMaiorCorpoDeNota + 1);
  ASSERT_TRUE(saida);
  EXPECT_EQ(saida->size(), kMaiorCorpoDeNota + 1);
}

}  // namespace
}  // namespace zeva::celular
