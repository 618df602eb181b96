#include "core/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace exemplo {

struct Interno {
  int64_t n = 0;
};
constexpr auto record_fields(std::type_identity<Interno>) { return std::tuple{zeva::field("n", &Interno::n)}; }

struct Externo {
  std::string nome;
  std::optional<std::string> cargo;
  double nota = 0;
  float cpu = 0;
  std::vector<Interno> itens;
  std::optional<Interno> um;
  std::variant<Interno, std::string> ou;
  bool ativo = false;
};
constexpr auto record_fields(std::type_identity<Externo>) {
  return std::tuple{
      zeva::computed<Externo>("tipo", [](const Externo&) { return zeva::Json("externo"); }),
      zeva::field("nome", &Externo::nome),
      zeva::field("cargo", &Externo::cargo),
      zeva::field("nota", &Externo::nota),
      zeva::field("cpuPct", &Externo::cpu, zeva::as_float32),
      zeva::field("itens", &Externo::itens),
      zeva::field("um", &Externo::um),
      zeva::field("ou", &Externo::ou),
      zeva::field("ativo", &Externo::ativo),
  };
}

}  // namespace exemplo

using namespace zeva;

TEST(RecordFields, WritesKeysInTableOrderWithNullsForAbsentAndNonFinite) {
  exemplo::Externo e;
  e.nome = "Ana";
  e.nota = std::numeric_limits<double>::quiet_NaN();
  e.cpu = 33.3f;
  e.itens = {{1}, {2}};
  e.ou = std::string("texto");
  EXPECT_EQ(json_dump(to_json(e)),
            R"({"tipo":"externo","nome":"Ana","cargo":null,"nota":null,"cpuPct":33.3,"itens":[{"n":1},{"n":2}],)"
            R"("um":null,"ou":"texto","ativo":false})");
  e.cargo = "gerente";
  e.um = exemplo::Interno{7};
  e.ou = exemplo::Interno{3};
  e.cpu = std::numeric_limits<float>::infinity();
  const Json j = to_json(e);
  EXPECT_EQ(j["cargo"], "gerente");
  EXPECT_EQ(json_dump(j["um"]), R"({"n":7})");
  EXPECT_EQ(json_dump(j["ou"]), R"({"n":3})");
  EXPECT_TRUE(j["cpuPct"].is_null());
}

namespace exemplo {

// Every kind of value a record may hold, for the text writer's comparison with the tree's.
struct Hostil {
  std::string texto;
  std::optional<std::string> talvez;
  double real = 0;
  std::optional<double> real_talvez;
  float pouco = 0;
  int64_t inteiro = 0;
  uint64_t sem_sinal = 0;
  int32_t pequeno = 0;
  bool sim = false;
  std::vector<std::string> lista;
  std::map<std::string, double> mapa;
  std::variant<std::string, double, Interno> um_de;
  zeva::Json livre;
  std::vector<bool> marcas;
  std::vector<Externo> externos;
};
constexpr auto record_fields(std::type_identity<Hostil>) {
  return std::tuple{
      zeva::field("texto", &Hostil::texto),
      zeva::field("talvez", &Hostil::talvez),
      zeva::field("real", &Hostil::real),
      zeva::field("realTalvez", &Hostil::real_talvez),
      zeva::field("pouco", &Hostil::pouco, zeva::as_float32),
      zeva::field("inteiro", &Hostil::inteiro),
      zeva::field("semSinal", &Hostil::sem_sinal),
      zeva::field("pequeno", &Hostil::pequeno),
      zeva::field("sim", &Hostil::sim),
      zeva::field("lista", &Hostil::lista),
      zeva::field("mapa", &Hostil::mapa),
      zeva::field("umDe", &Hostil::um_de),
      zeva::field("livre", &Hostil::livre),
      zeva::field("marcas", &Hostil::marcas),
      zeva::computed<Hostil>("\"chave\\\n\x01", [](const Hostil& h) { return zeva::Json(h.texto.size()); }),
      zeva::field("externos", &Hostil::externos),
  };
}

}  // namespace exemplo

// The text writer gives, byte for byte, what the tree and its dump give, for texts and numbers that
// stress the escapes, the replacement of bytes that are not UTF-8 and the number forms.
TEST(RecordText, IsByteForByteTheDumpOfTheTree) {
  std::string controles;
  for (int c = 0; c < 0x20; ++c) controles += static_cast<char>(c);
  controles += "\x7F";
  const std::string textos[] = {
      "",
      "Ana",
      controles,
      "\"aspas\" \\barra\\ /barra/ \\u0041",
      "olá ção € 😀 \u2028\u2029 \uFEFF \uFFFD",
      std::string("antes\0depois", 12),
      "\x80",
      "\xFF\xFE",
      "a\xC3",
      "\xC0\xAF overlong",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 beyond",
      "\xE2\x28\xA1",
      "\xF0\x9F\x98",
      "x\xF0\x9F\x98y",
      "olá\xFFmundo\xC3",
      "\xC3\xA9\xCC\x81\xE2\x82",
      std::string(5000, 'x') + "\n" + std::string(5000, '\xE9'),
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double reais[] = {0.0,  -0.0,   1.0,     0.1,     1e21,   1e-7,    1.5e300, 5e-324, 1.7976931348623157e308,
                          -1.7976931348623157e308, 2.2250738585072014e-308, 123456789012345680000.0,
                          9007199254740993.0, 1718000000123.0, -42.5, nan, inf, -inf};
  const float poucos[] = {33.3f, 0.1f, -0.0f, 1e38f, std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::infinity()};
  const int64_t inteiros[] = {0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  const uint64_t sem_sinal[] = {0, 1, std::numeric_limits<uint64_t>::max()};

  std::vector<exemplo::Hostil> todos;
  const size_t n = std::max(std::size(textos), std::size(reais));
  for (size_t i = 0; i < n; ++i) {
    exemplo::Hostil h;
    h.texto = textos[i % std::size(textos)];
    if (i % 3) h.talvez = textos[(i + 5) % std::size(textos)];
    h.real = reais[i % std::size(reais)];
    if (i % 2) h.real_talvez = reais[(i + 7) % std::size(reais)];
    h.pouco = poucos[i % std::size(poucos)];
    h.inteiro = inteiros[i % std::size(inteiros)];
    h.sem_sinal = sem_sinal[i % std::size(sem_sinal)];
    h.pequeno = static_cast<int32_t>(i) - 9;
    h.sim = i % 2 == 0;
    h.lista = {textos[(i + 1) % std::size(textos)], textos[(i + 2) % std::size(textos)]};
    h.mapa = {{textos[(i + 3) % std::size(textos)], reais[(i + 3) % std::size(reais)]},
              {textos[(i + 4) % std::size(textos)], reais[(i + 4) % std::size(reais)]}};
    if (i % 3 == 0) h.um_de = textos[(i + 6) % std::size(textos)];
    else if (i % 3 == 1) h.um_de = reais[(i + 6) % std::size(reais)];
    else h.um_de = exemplo::Interno{static_cast<int64_t>(i)};
    h.livre = i % 2 ? Json{{"k", textos[(i + 8) % std::size(textos)]}, {"n", reais[(i + 8) % std::size(reais)]}}
                    : Json::array({nullptr, true, -3});
    h.marcas = {true, i % 2 == 1};
    exemplo::Externo e;
    e.nome = textos[(i + 9) % std::size(textos)];
    e.nota = reais[(i + 9) % std::size(reais)];
    e.cpu = poucos[(i + 1) % std::size(poucos)];
    e.itens = {{1}, {static_cast<int64_t>(i)}};
    if (i % 2) h.externos = {e, e};
    todos.push_back(h);
  }
  for (const auto& h : todos) {
    SCOPED_TRACE(json_dump(Json(h.texto)));
    EXPECT_EQ(json_text(h).text, json_dump(to_json(h)));
  }
  EXPECT_EQ(json_text(todos).text, json_dump(json_value(todos)));
  EXPECT_EQ(json_text(std::vector<exemplo::Hostil>{}).text, "[]");
  EXPECT_EQ(json_text(std::map<std::string, int>{}).text, "{}");
}

// The values that stand for nothing are null in both writers (nullptr converts to a text view too).
TEST(RecordText, NothingIsNull) {
  EXPECT_EQ(json_value(nullptr), Json(nullptr));
  EXPECT_EQ(json_text(nullptr).text, "null");
  EXPECT_EQ(json_value(std::nullopt), Json(nullptr));
  EXPECT_EQ(json_text(std::nullopt).text, "null");
}

// A list written one element at a time is the list's text; what a producer takes back is gone.
TEST(RecordText, AnArrayWrittenElementByElementCanTakeBackItsTail) {
  std::vector<exemplo::Interno> itens = {{1}, {-2}, {3}};
  JsonArrayText texto;
  EXPECT_EQ(JsonArrayText().mark().count, 0u);
  texto.push(itens[0]);
  texto.push(itens[1]);
  const JsonArrayText::Mark marca = texto.mark();
  texto.push(exemplo::Interno{99});
  texto.push(exemplo::Interno{100});
  texto.back_to(marca);
  texto.push(itens[2]);
  EXPECT_EQ(texto.size(), 3u);
  EXPECT_EQ(std::move(texto).finish().text, json_dump(json_value(itens)));

  JsonArrayText vazio;
  const JsonArrayText::Mark inicio = vazio.mark();
  vazio.push(std::string("x"));
  vazio.back_to(inicio);
  EXPECT_EQ(std::move(vazio).finish().text, "[]");
}

// A producer that takes back more than a piece finds the text as it stood at its mark, wherever the
// mark fell (at the start, inside the first piece, inside a later one), and the text grows on from
// there across pieces again.
TEST(RecordText, TakingBackAcrossPiecesLeavesTheTextOfTheMark) {
  const std::string longo(1000, 'x');
  const size_t por_peca = JsonArrayText::kPieceBytes / longo.size();
  for (size_t antes : {size_t{0}, por_peca / 2, por_peca * 3 / 2 + 7}) {
    SCOPED_TRACE(antes);
    JsonArrayText texto;
    std::vector<std::string> esperado;
    for (size_t i = 0; i < antes; ++i) {
      esperado.push_back(longo + std::to_string(i));
      texto.push(esperado.back());
    }
    const JsonArrayText::Mark marca = texto.mark();
    for (size_t i = 0; i < 2 * por_peca + 3; ++i) texto.push("descartado" + longo);
    texto.back_to(marca);
    for (size_t i = 0; i < por_peca + 5; ++i) {
      esperado.push_back(std::to_string(i) + longo);
      texto.push(esperado.back());
    }
    EXPECT_EQ(texto.size(), esperado.size());
    const std::string feito = std::move(texto).finish().text;
    EXPECT_TRUE(feito == json_dump(json_value(esperado)));  // megabytes: no dump of either when they differ
  }
}

// A large list's text takes little more than itself at its peak, in the later calls of a process as
// in its first: the pieces a later call takes are given back while the text is filled from them.
// Held by the heap instead, they make it twice the text and more. (The goal of about 1.2 is the
// answers' benchmark's; a sanitizer's shadow memory and quarantine add a quarter to this figure.)
TEST(RecordText, ALargeListsPeakStaysNearItsTextInEveryCall) {
  const auto status = [](const char* chave) -> size_t {
    const std::string texto = zeva::test::read_file("/proc/self/status");
    const size_t em = texto.find(chave);
    return em == std::string::npos ? 0 : std::stoull(texto.substr(em + std::strlen(chave))) * 1024;
  };
  const std::string elemento(200, 'y');
  for (int chamada = 1; chamada <= 3; ++chamada) {
    SCOPED_TRACE(chamada);
    zeva::test::write_file("/proc/self/clear_refs", "5");
    const size_t antes = status("VmRSS:");
    size_t tamanho = 0;
    {
      JsonArrayText texto;
      for (int i = 0; i < 160'000; ++i) texto.push(elemento);
      tamanho = std::move(texto).finish().text.size();
    }
    const size_t pico = status("VmHWM:") - antes;
    EXPECT_LE(pico, tamanho + tamanho / 2) << "peak " << pico << " for a text of " << tamanho;
  }
}
