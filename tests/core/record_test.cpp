#include "core/record.hpp"

#include <gtest/gtest.h>

#include <limits>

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
