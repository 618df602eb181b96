// The monitor's rules case by case: load levels and their confirmation, process names and labels,
// the machine's groups with the unattributed remainder, the order of the program's processes, the
// numbers as the page reads them, and the camera entries' keys.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cftv/monitor_registros.hpp"
#include "cftv/processos_das_cameras.hpp"
#include "support/desktop_locale.hpp"

namespace zeva::cftv {
namespace {

using N = NivelDeCarga;
constexpr uint64_t kUmMiB = 1024ull * 1024;
constexpr uint64_t kUmGiB = 1024 * kUmMiB;

TEST(NivelDeCarga, ThresholdsDependOnTheCurrentLevel) {
  struct Caso {
    N atual;
    float cpu, livre;
    N esperado;
  };
  const Caso casos[] = {
      // CPU from normal: 75 loads, 90 saturates.
      {N::Normal, 74.9f, 50, N::Normal},
      {N::Normal, 75, 50, N::Carregada},
      {N::Normal, 89.9f, 50, N::Carregada},
      {N::Normal, 90, 50, N::Saturada},
      // Once loaded, 65 keeps it loaded; saturating still needs 90.
      {N::Carregada, 65, 50, N::Carregada},
      {N::Carregada, 64.9f, 50, N::Normal},
      {N::Carregada, 89, 50, N::Carregada},
      // Once saturated, 80 keeps it saturated and 65 keeps it loaded.
      {N::Saturada, 85, 50, N::Saturada},
      {N::Saturada, 80, 50, N::Saturada},
      {N::Saturada, 79, 50, N::Carregada},
      {N::Saturada, 64, 50, N::Normal},
      // Free memory from normal: below 15 % loads, below 8 % saturates.
      {N::Normal, 10, 15, N::Normal},
      {N::Normal, 10, 14.9f, N::Carregada},
      {N::Normal, 10, 10, N::Carregada},
      {N::Normal, 10, 7.9f, N::Saturada},
      {N::Normal, 10, 8, N::Carregada},
      // Once loaded or saturated: below 19 % keeps it loaded, below 12 % keeps it saturated.
      {N::Carregada, 10, 18.9f, N::Carregada},
      {N::Carregada, 10, 19, N::Normal},
      {N::Carregada, 10, 10, N::Carregada},
      {N::Saturada, 10, 10, N::Saturada},
      {N::Saturada, 10, 12, N::Carregada},
      {N::Saturada, 10, 19, N::Normal},
  };
  for (const auto& c : casos)
    EXPECT_EQ(nivel_da_passada(c.atual, c.cpu, c.livre), c.esperado)
        << nivel_texto(c.atual) << " cpu " << c.cpu << " livre " << c.livre;
}

TEST(NivelDeCarga, AChangeNeedsThreeConsecutivePassesThatAgree) {
  ConfirmacaoDeNivel c;
  EXPECT_EQ(c.passar(N::Saturada), N::Normal);
  EXPECT_EQ(c.passar(N::Saturada), N::Normal);
  EXPECT_EQ(c.passar(N::Saturada), N::Saturada);
  // An interruption starts the count again; a pass at the current level drops the candidate.
  EXPECT_EQ(c.passar(N::Carregada), N::Saturada);
  EXPECT_EQ(c.passar(N::Carregada), N::Saturada);
  EXPECT_EQ(c.passar(N::Normal), N::Saturada);
  EXPECT_EQ(c.passar(N::Carregada), N::Saturada);
  EXPECT_EQ(c.passar(N::Saturada), N::Saturada);
  EXPECT_EQ(c.passar(N::Carregada), N::Saturada);
  EXPECT_EQ(c.passar(N::Carregada), N::Saturada);
  EXPECT_EQ(c.passar(N::Carregada), N::Carregada);
  EXPECT_EQ(nivel_texto(N::Carregada), "carregada");
  EXPECT_EQ(nivel_no_log(N::Carregada), "Carregada");
}

TEST(NivelDeCarga, FreeMemoryIsAHundredWhenTheTotalIsUnknown) {
  EXPECT_EQ(ram_livre_pct(0, 0), 100.0f);
  EXPECT_EQ(ram_livre_pct(16 * kUmGiB, 4 * kUmGiB), 25.0f);
  EXPECT_EQ(limitar_pct(-3), 0.0f);
  EXPECT_EQ(limitar_pct(130), 100.0f);
  EXPECT_TRUE(std::isnan(limitar_pct(std::nanf(""))));
}

TEST(NomesDeProcesso, ExeIsRemovedOnlyAsTheExactLowerCaseEnding) {
  const std::pair<std::string, std::string> casos[] = {
      {"ffmpeg.exe", "ffmpeg"}, {"FFMPEG.EXE", "FFMPEG.EXE"}, {"a.exe", "a"},        {".exe", ".exe"},
      {"exe", "exe"},           {"x.exe.exe", "x.exe"},       {"msedgewebview2", "msedgewebview2"}, {"", ""},
  };
  for (const auto& [nome, esperado] : casos) EXPECT_EQ(nome_sem_exe(nome), esperado) << nome;
  EXPECT_EQ(rotulo_do_grupo("vmmemwsl"), "WSL — agentes, Docker e o que roda no Linux");
  EXPECT_EQ(rotulo_do_grupo("msedgewebview2"), "WebView2 — telas de apps (inclusive outros além do ZEVA)");
  EXPECT_FALSE(rotulo_do_grupo("FFmpeg"));
  EXPECT_TRUE(eh_processo_de_tela("WebKitWebProces"));
  EXPECT_TRUE(eh_processo_de_tela("msedgewebview2"));
  EXPECT_FALSE(eh_processo_de_tela("firefox"));
}

platform::ProcessInfo proc(uint32_t pid, std::string nome, float cpu, uint64_t ram) {
  return platform::ProcessInfo{pid, 1, std::move(nome), cpu, ram};
}

TEST(GruposDaMaquina, SameNamesAddUpAndTheHeaviestTenRemain) {
  std::vector<platform::ProcessInfo> ps = {
      proc(10, "chrome", 50, 1 * kUmGiB), proc(11, "chrome.exe", 30, 1 * kUmGiB), proc(12, "leve", 2, 10 * kUmMiB),
      proc(13, "memoria", 0, 8 * kUmGiB),  // 50 % of the memory weighs more than any CPU share here
      proc(14, "sozinho", 500, 0),       // more than the whole machine: its share is capped at 100
  };
  for (uint32_t i = 0; i < 10; ++i) ps.push_back(proc(100 + i, "x" + std::to_string(i), 1, 0));
  // The used memory is exactly what the groups hold, and the CPU shares exceed the total: no remainder.
  auto g = agrupar_processos(ps, 2, 100, 16 * kUmGiB, 6 * kUmGiB - 10 * kUmMiB);
  ASSERT_EQ(g.size(), kMaxGrupos);
  EXPECT_EQ(g[0].nome, "sozinho");
  EXPECT_EQ(g[0].cpu_pct, 100.0f);
  EXPECT_EQ(g[1].nome, "memoria");
  EXPECT_EQ(g[2].nome, "chrome");
  EXPECT_EQ(g[2].instancias, 2u);
  EXPECT_EQ(g[2].cpu_pct, 40.0f);
  EXPECT_EQ(g[2].ram, 2 * kUmGiB);
  EXPECT_EQ(g[3].nome, "leve");
  // The 0.5 % groups tie and keep their order of appearance; x6 to x9 are left out.
  for (size_t i = 4; i < g.size(); ++i) EXPECT_EQ(g[i].nome, "x" + std::to_string(i - 4));
}

TEST(GruposDaMaquina, TheUnattributedRemainderCountsFromOnePercentOrHalfAGibibyte) {
  struct Caso {
    float cpu_total;
    uint64_t disponivel;
    bool esperado;
    float cpu;
    uint64_t ram;
  };
  // One process: 10 % of the machine and 1 GiB, of 16 GiB.
  const Caso casos[] = {
      {10.99f, 15 * kUmGiB, false, 0, 0},                  // 0.99 % and nothing left over
      {11, 15 * kUmGiB, true, 1, 0},                       // 1 %
      {5, 15 * kUmGiB, false, 0, 0},                       // less than the groups: nothing, never negative
      {10, 15 * kUmGiB - 512 * kUmMiB + 1, false, 0, 0},     // 1 byte short of 512 MiB
      {10, 15 * kUmGiB - 512 * kUmMiB, true, 0, 512 * kUmMiB}, // 512 MiB
      {10, 20 * kUmGiB, false, 0, 0},                      // more available than total: nothing used
  };
  for (const auto& c : casos) {
    auto g = agrupar_processos({proc(1, "a", 20, 1 * kUmGiB)}, 2, c.cpu_total, 16 * kUmGiB, c.disponivel);
    const GrupoDeProcessos* resto = nullptr;
    for (const auto& x : g)
      if (x.nome == kNaoAtribuido) resto = &x;
    ASSERT_EQ(resto != nullptr, c.esperado) << c.cpu_total << " " << c.disponivel;
    if (!resto) continue;
    EXPECT_NEAR(resto->cpu_pct, c.cpu, 1e-4);
    EXPECT_EQ(resto->ram, c.ram);
    EXPECT_EQ(resto->instancias, 0u);
    ASSERT_TRUE(resto->rotulo);
  }
  // With no total memory the weight is the CPU share alone.
  auto g = agrupar_processos({proc(1, "cpu", 4, 0), proc(2, "ram", 2, 100 * kUmGiB)}, 1, 6, 0, 0);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].nome, "cpu");
}

TEST(ProcessosDoPrograma, HeaviestCpuFirstThenMemory) {
  std::vector<ProcessoMonitorado> v(4);
  v[0].pid = 1, v[0].cpu_pct = 1, v[0].ram = 5;
  v[1].pid = 2, v[1].cpu_pct = 3, v[1].ram = 1;
  v[2].pid = 3, v[2].cpu_pct = 1, v[2].ram = 9;
  v[3].pid = 4, v[3].cpu_pct = std::nanf(""), v[3].ram = 0;  // not a number sorts above every number
  ordenar_processos(v);
  EXPECT_EQ(v[0].pid, 4u);
  EXPECT_EQ(v[1].pid, 2u);
  EXPECT_EQ(v[2].pid, 3u);
  EXPECT_EQ(v[3].pid, 1u);
  EXPECT_TRUE(to_json(v[0])["cpuPct"].is_null());
}

TEST(Registros, FloatsAreWrittenInTheirShortestFormAndNonFiniteAsNull) {
  EXPECT_EQ(json_dump(as_float32(33.3f)), "33.3");
  EXPECT_EQ(json_dump(as_float32(0.1f)), "0.1");
  EXPECT_EQ(json_dump(as_float32(100.0f)), "100.0");
  EXPECT_TRUE(as_float32(std::numeric_limits<float>::infinity()).is_null());
  EXPECT_TRUE(as_float32(std::nanf("")).is_null());
  MudancaDeNivel m{N::Saturada, 91.5f, std::numeric_limits<float>::infinity()};
  EXPECT_EQ(json_dump(to_json(m)), R"({"nivel":"saturada","cpuPct":91.5,"ramLivrePct":null})");
  GrupoDeProcessos g{"ffmpeg", std::string("r"), 2, 12.5f, 3};
  EXPECT_EQ(json_dump(to_json(g)), R"({"nome":"ffmpeg","rotulo":"r","instancias":2,"cpuPct":12.5,"ram":3})");
}

// The GTK runtime sets LC_NUMERIC to the user's locale: the page must still read 91.5, never 91.
TEST(Registros, FloatsAreTheSameUnderACommaDecimalLocale) {
  test::DesktopNumericLocale virgula;
  ASSERT_EQ(virgula.problem(), "");
  MudancaDeNivel m{N::Carregada, 91.5f, 33.3f};
  EXPECT_EQ(json_dump(to_json(m)), R"({"nivel":"carregada","cpuPct":91.5,"ramLivrePct":33.3})");
}

TEST(ChavesDeCamera, TheIdBeforeTheFirstColonAndTheKindAfterIt) {
  struct Caso {
    std::string chave;
    std::optional<std::pair<int64_t, std::string>> esperado;
  };
  const Caso casos[] = {
      {"7:gravar", std::make_pair(int64_t{7}, std::string("gravar"))},
      {"+7:hls", std::make_pair(int64_t{7}, std::string("hls"))},
      {"-3:vivo", std::make_pair(int64_t{-3}, std::string("vivo"))},
      {"12:a:b", std::make_pair(int64_t{12}, std::string("a:b"))},
      {"5:", std::make_pair(int64_t{5}, std::string())},
      {"-9223372036854775808:nuvem", std::make_pair(std::numeric_limits<int64_t>::min(), std::string("nuvem"))},
      {"9223372036854775808:nuvem", std::nullopt},
      {"gravar", std::nullopt},
      {":hls", std::nullopt},
      {"+:hls", std::nullopt},
      {"+-7:hls", std::nullopt},
      {"++7:hls", std::nullopt},
      {" 7:hls", std::nullopt},
      {"7a:hls", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(ler_chave_de_camera(c.chave), c.esperado) << c.chave;
  // This build's camera state has no running children.
  shell::EstadoCftv estado;
  EXPECT_TRUE(processos_das_cameras(estado).empty());
}

}  // namespace
}  // namespace zeva::cftv
