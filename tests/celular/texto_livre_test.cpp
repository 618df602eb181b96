#include "celular/texto_livre.hpp"

#include <chrono>
#include <cmath>
#include <regex>

#include <gtest/gtest.h>

namespace zeva::celular {
namespace {

using Lista = std::vector<std::string>;

struct CasoDeTexto {
  const char* nome;
  std::string texto;
  Lista telefones;
  Lista emails;
};

// One table for the scanner's rules: phone runs and their trimming, the document and date shapes
// that are masked, the digit thresholds, the splitting of long runs, and the e-mail rule.
const CasoDeTexto kCasos[] = {
    {"area code in parentheses and hyphenated number", "Ligue (11) 98765-4321 hoje", {"(11) 98765-4321"}, {}},
    {"two numbers in one 21-digit run are split", "fones 21 99876-5432 11 3456-7890 ok",
     {"21 99876-5432", "11 3456-7890"}, {}},
    {"plus opens a group only at its front", "+55 11 98765-4321 +1 415 555 0100",
     {"+55 11 98765-4321", "+1 415 555 0100"}, {}},
    {"CPF shape is no phone", "CPF 123.456.789-09.", {}, {}},
    {"CPF shape after one more digit is a 12-digit phone", "x 1123.456.789-09 y", {"1123.456.789-09"}, {}},
    {"CNPJ shape is no phone", "CNPJ 12.345.678/0001-90", {}, {}},
    {"year-first date is no phone", "em 2024-03-15 às 10h", {}, {}},
    {"day-first dotted date is no phone", "em 15.03.2024", {}, {}},
    {"the 31st of February still counts as a date", "em 31.02.2024 e 31-02-2024", {}, {}},
    {"a first pair of 99 is no date", "cod 99.03.2024 fim", {"99.03.2024"}, {}},
    {"a month of 13 is no date", "cod 01-13-2024 fim", {"01-13-2024"}, {}},
    {"a year before 1900 is no date", "cod 01.01.1899 fim", {"01.01.1899"}, {}},
    {"seven digits are no phone", "1234567", {}, {}},
    {"eight digits are a phone", "12345678", {"12345678"}, {}},
    {"fifteen digits stay one phone", "123456789012345", {"123456789012345"}, {}},
    {"sixteen digits without spaces give nothing", "1234567890123456", {}, {}},
    {"full stop after the number is trimmed", "ligue +55 11 98765-4321. Depois", {"+55 11 98765-4321"}, {}},
    {"trimming: trailing '(' and leading ')'", "a )98765-4321( b", {"98765-4321"}, {}},
    {"same phone twice is listed once; different spacing twice", "98765-4321 e 98765-4321 e 9876 54321",
     {"98765-4321", "9876 54321"}, {}},
    {"a line feed ends a candidate", "9876\n54321", {}, {}},
    {"a letter ends a candidate", "9876a54321", {}, {}},
    {"a non-ASCII character ends a candidate", "9876\xC2\xA0" "54321", {}, {}},
    {"address in angle brackets followed by a comma", "Fale com <Fulano.Silva@Example.COM>, ok",
     {}, {"Fulano.Silva@Example.COM"}},
    {"sentence-ending full stop is trimmed from an address", "escreva para joao@x.com.", {}, {"joao@x.com"}},
    {"pieces that are no address", "@abc.com a@b a@.com b@c.com. x@y.z@w", {}, {"b@c.com", "x@y.z@w"}},
    {"address ending in a full stop after trimming other punctuation", "q@w.e.!", {}, {"q@w.e"}},
    {"digits inside an address still give a phone", "contato.12345678@x.com",
     {"12345678"}, {"contato.12345678@x.com"}},
    {"white space of every kind separates addresses", "a@b.com\u3000c@d.com\u00A0e@f.com",
     {}, {"a@b.com", "c@d.com", "e@f.com"}},
    {"quotes and brackets separate addresses", "\"a@b.com\";[c@d.com]'e@f.com'", {}, {"a@b.com", "c@d.com", "e@f.com"}},
    {"address case kept; different case is a different text", "A@b.com a@b.com A@b.com", {}, {"A@b.com", "a@b.com"}},
    {"empty text", "", {}, {}},
    {"a dash-only token is left out of the front of a group", "- 1234 5678 9012 34567",
     {"1234 5678", "9012 34567"}, {}},
};

TEST(TextoLivre, TableOfPhonesAndEmails) {
  for (const CasoDeTexto& c : kCasos) {
    const TelefonesEEmails r = extrair_telefones_e_emails(c.texto);
    EXPECT_EQ(r.telefones, c.telefones) << c.nome;
    EXPECT_EQ(r.emails, c.emails) << c.nome;
  }
}

TEST(TextoLivre, StableKeyShape) {
  const std::regex forma("42-0-[0-9a-f]{8}");
  EXPECT_TRUE(std::regex_match(chave_estavel(42, std::nullopt, "qualquer"), forma));
  EXPECT_EQ(chave_estavel(42, std::nullopt, "x").substr(0, 5), "42-0-");
  EXPECT_EQ(chave_estavel(7, 12.9, "x").substr(0, 5), "7-12-");
  EXPECT_EQ(chave_estavel(7, -12.9, "x").substr(0, 6), "7--12-");
  EXPECT_EQ(chave_estavel(7, std::nan(""), "x").substr(0, 4), "7-0-");
  EXPECT_EQ(chave_estavel(1, 1e300, "x").substr(0, 22), "1-9223372036854775807-");
  // SHA-256("abc") begins ba7816bf.
  EXPECT_EQ(chave_estavel(-3, 5.0, "abc"), "-3-5-ba7816bf");
  EXPECT_EQ(chave_estavel(1, 1.0, "abc"), chave_estavel(1, 1.0, "abc"));
}

// The scanner is linear: a megabyte of digits and punctuation in the shapes that stress it (long
// split runs, dash-only tokens, masked shapes back to back, one endless run) finishes quickly. The
// deadline is a watchdog far above the linear time even under the sanitizers; a quadratic scan of
// 1 MB would take hours.
TEST(TextoLivre, StaysLinearOnAMegabyteOfDigitsAndPunctuation) {
  const std::vector<std::string> padroes = {
      "11 98765-4321 ", "- ", "123.456.789-09", "1", "+5 1 1 1 ",
  };
  for (const std::string& p : padroes) {
    std::string texto;
    while (texto.size() < (1u << 20)) texto += p;
    const auto inicio = std::chrono::steady_clock::now();
    const TelefonesEEmails r = extrair_telefones_e_emails(texto);
    const auto gasto = std::chrono::steady_clock::now() - inicio;
    EXPECT_LT(gasto, std::chrono::seconds(20)) << "pattern '" << p << "'";
    (void)r;
  }
  // Many distinct phones: the repeated-text test must not rescan the list.
  std::string distintos;
  size_t n = 0;
  for (; distintos.size() < (1u << 20); ++n) distintos += std::to_string(10000000 + n) + " x ";
  EXPECT_EQ(extrair_telefones_e_emails(distintos).telefones.size(), n);
}

}  // namespace
}  // namespace zeva::celular
