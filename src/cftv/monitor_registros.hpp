// The monitor's load levels and the records it sends to the page: samples (AmostraDoMonitor) with the
// program's processes (ProcessoMonitorado) and the machine's heaviest process groups
// (GrupoDeProcessos), and the level change (MudancaDeNivel). Pure functions over figures, so that
// the rules can be checked case by case; the sampler thread (monitor.hpp) gathers the figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "platform/system_info.hpp"

namespace zeva::cftv {

// ---- load levels

enum class NivelDeCarga { Normal, Carregada, Saturada };

// "normal", "carregada", "saturada": as the page reads them.
std::string_view nivel_texto(NivelDeCarga n);
// "Normal", "Carregada", "Saturada": as the log line writes them.
std::string_view nivel_no_log(NivelDeCarga n);

// The level that one pass's figures point to, with thresholds that depend on the current level
// (hysteresis): `cpu` is the machine's CPU use in percent (0..100), `livre` its free memory in percent.
NivelDeCarga nivel_da_passada(NivelDeCarga atual, float cpu, float livre);

// The three-pass confirmation: a level becomes current only after three consecutive passes agree on it.
class ConfirmacaoDeNivel {
 public:
  // Takes one pass's level; returns the current level after it.
  NivelDeCarga passar(NivelDeCarga da_passada);
  NivelDeCarga atual() const { return atual_; }

 private:
  NivelDeCarga atual_ = NivelDeCarga::Normal;
  NivelDeCarga candidato_ = NivelDeCarga::Normal;
  int contagem_ = 0;
};

// Free memory in percent of the total (100 when the total is 0).
float ram_livre_pct(uint64_t total, uint64_t disponivel);

// Clamps a percentage to 0..100; a value that is not a number stays so (and is written as null).
float limitar_pct(float v);

// ---- process names and groups

// Removes a trailing ".exe" (exactly these four lower-case characters); a name of four characters or
// fewer stays whole.
std::string nome_sem_exe(std::string_view nome);

// The label of a process group by its name without ".exe" (exact, case-sensitive); none for others.
std::optional<std::string_view> rotulo_do_grupo(std::string_view nome);

inline constexpr std::string_view kNaoAtribuido = "nao-atribuido";
inline constexpr size_t kMaxGrupos = 10;
inline constexpr uint64_t kRestoDeMemoriaMinimo = 512ull * 1024 * 1024;  // 512 MiB

struct GrupoDeProcessos {
  std::string nome;
  std::optional<std::string> rotulo;
  uint64_t instancias = 0;
  float cpu_pct = 0;  // sum of the machine shares of its processes (each clamped to 0..100; not capped)
  uint64_t ram = 0;   // sum of their working sets
};

// The machine's process groups by name without ".exe", with the unattributed remainder, heaviest
// first, at most ten. `cpu` is the machine's clamped total CPU use; `nucleos` at least 1.
std::vector<GrupoDeProcessos> agrupar_processos(const std::vector<platform::ProcessInfo>& processos, uint64_t nucleos,
                                                float cpu, uint64_t ram_total, uint64_t ram_disponivel);

// ---- the program's own processes

struct ProcessoMonitorado {
  uint32_t pid = 0;
  std::string papel;                  // "app", "camera", "tela" or "outro"
  std::optional<int64_t> camera_id;
  std::optional<std::string> tipo;    // the camera child's kind
  float cpu_pct = 0;                  // share of the whole machine, 0..100
  uint64_t ram = 0;
  bool prioridade_reduzida = false;
};

// Whether a process name (without ".exe") is one of the web view's own processes: role "tela".
bool eh_processo_de_tela(std::string_view nome);

// Heaviest first: by `cpu_pct` descending in the total order of floats, ties by `ram` descending.
void ordenar_processos(std::vector<ProcessoMonitorado>& v);

// ---- records as the page reads them: `to_json` writes each field table's keys in order, absent and
// non-finite numbers as null, and the 32-bit shares in their shortest decimal form (33.3, not
// 33.29999923706055)

constexpr auto record_fields(std::type_identity<ProcessoMonitorado>) {
  return std::tuple{field("pid", &ProcessoMonitorado::pid),
                    field("papel", &ProcessoMonitorado::papel),
                    field("cameraId", &ProcessoMonitorado::camera_id),
                    field("tipo", &ProcessoMonitorado::tipo),
                    field("cpuPct", &ProcessoMonitorado::cpu_pct, as_float32),
                    field("ram", &ProcessoMonitorado::ram),
                    field("prioridadeReduzida", &ProcessoMonitorado::prioridade_reduzida)};
}
constexpr auto record_fields(std::type_identity<GrupoDeProcessos>) {
  return std::tuple{field("nome", &GrupoDeProcessos::nome),
                    field("rotulo", &GrupoDeProcessos::rotulo),
                    field("instancias", &GrupoDeProcessos::instancias),
                    field("cpuPct", &GrupoDeProcessos::cpu_pct, as_float32),
                    field("ram", &GrupoDeProcessos::ram)};
}

// The level as the page reads it ("normal", "carregada", "saturada").
Json nivel_json(NivelDeCarga n);

struct AmostraDoMonitor {
  uint64_t instante_ms = 0;
  NivelDeCarga nivel = NivelDeCarga::Normal;
  float cpu_pct = 0;
  uint64_t nucleos = 1;
  uint64_t ram_total = 0;
  uint64_t ram_disponivel = 0;
  float app_cpu_pct = 0;
  uint64_t app_ram = 0;
  std::vector<ProcessoMonitorado> zeva;
  std::optional<std::vector<GrupoDeProcessos>> maquina;
  bool governador_ligado = false;
  uint64_t governador_reduzidos = 0;
};
constexpr auto record_fields(std::type_identity<AmostraDoMonitor>) {
  return std::tuple{field("instanteMs", &AmostraDoMonitor::instante_ms),
                    field("nivel", &AmostraDoMonitor::nivel, nivel_json),
                    field("cpuPct", &AmostraDoMonitor::cpu_pct, as_float32),
                    field("nucleos", &AmostraDoMonitor::nucleos),
                    field("ramTotal", &AmostraDoMonitor::ram_total),
                    field("ramDisponivel", &AmostraDoMonitor::ram_disponivel),
                    field("appCpuPct", &AmostraDoMonitor::app_cpu_pct, as_float32),
                    field("appRam", &AmostraDoMonitor::app_ram),
                    field("zeva", &AmostraDoMonitor::zeva),
                    field("maquina", &AmostraDoMonitor::maquina),
                    field("governadorLigado", &AmostraDoMonitor::governador_ligado),
                    field("governadorReduzidos", &AmostraDoMonitor::governador_reduzidos)};
}

struct MudancaDeNivel {
  NivelDeCarga nivel = NivelDeCarga::Normal;
  float cpu_pct = 0;
  float ram_livre_pct = 100;
};
constexpr auto record_fields(std::type_identity<MudancaDeNivel>) {
  return std::tuple{field("nivel", &MudancaDeNivel::nivel, nivel_json),
                    field("cpuPct", &MudancaDeNivel::cpu_pct, as_float32),
                    field("ramLivrePct", &MudancaDeNivel::ram_livre_pct, as_float32)};
}

}  // namespace zeva::cftv
