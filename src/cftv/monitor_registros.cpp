#include "cftv/monitor_registros.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>

namespace zeva::cftv {
namespace {

// Thresholds of a pass's level, by the current level: a level that holds is left only when the
// figures have moved clearly past the threshold that raised it.
struct Limiares {
  float cpu_saturada;    // saturada when cpu >= this
  float livre_saturada;  // ... or free memory < this
  float cpu_carregada;   // else carregada when cpu >= this
  float livre_carregada; // ... or free memory < this
};
constexpr Limiares kLimiares[] = {
    /* normal    */ {90, 8, 75, 15},
    /* carregada */ {90, 8, 65, 19},
    /* saturada  */ {80, 12, 65, 19},
};

// Group labels by process name without ".exe" (exact, case-sensitive).
struct Rotulo {
  std::string_view nome;
  std::string_view rotulo;
};
constexpr Rotulo kRotulos[] = {
    {"ffmpeg", "ffmpeg — gravação e transmissão de câmeras"},
    {"msedgewebview2", "WebView2 — telas de apps (inclusive outros além do ZEVA)"},
    {"vmmem", "WSL — agentes, Docker e o que roda no Linux"},
    {"vmmemwsl", "WSL — agentes, Docker e o que roda no Linux"},
    {kNaoAtribuido, "Processos que o Windows não deixa um app comum medir — WSL (agentes) e sistema"},
};

// The web view's processes. "msedgewebview2" is the name the page knows; on Linux the web views are
// WebKitGTK's helper processes, whose names the kernel cuts to 15 bytes.
constexpr std::string_view kNomesDeTela[] = {
    "msedgewebview2", "WebKitWebProces", "WebKitNetworkPr", "WebKitGPUProces",
};

// Keys that order floats totally (as IEEE 754 totalOrder): -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
int32_t ordem_total(float v) {
  auto i = std::bit_cast<int32_t>(v);
  return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}
int64_t ordem_total(double v) {
  auto i = std::bit_cast<int64_t>(v);
  return i ^ static_cast<int64_t>(static_cast<uint64_t>(i >> 63) >> 1);
}

uint64_t somar_saturado(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

std::string_view nivel_texto(NivelDeCarga n) {
  switch (n) {
    case NivelDeCarga::Normal: return "normal";
    case NivelDeCarga::Carregada: return "carregada";
    case NivelDeCarga::Saturada: return "saturada";
  }
  return "normal";
}

Json nivel_json(NivelDeCarga n) { return Json(std::string(nivel_texto(n))); }

std::string_view nivel_no_log(NivelDeCarga n) {
  switch (n) {
    case NivelDeCarga::Normal: return "Normal";
    case NivelDeCarga::Carregada: return "Carregada";
    case NivelDeCarga::Saturada: return "Saturada";
  }
  return "Normal";
}

NivelDeCarga nivel_da_passada(NivelDeCarga atual, float cpu, float livre) {
  const Limiares& l = kLimiares[static_cast<int>(atual)];
  if (cpu >= l.cpu_saturada || livre < l.livre_saturada) return NivelDeCarga::Saturada;
  if (cpu >= l.cpu_carregada || livre < l.livre_carregada) return NivelDeCarga::Carregada;
  return NivelDeCarga::Normal;
}

NivelDeCarga ConfirmacaoDeNivel::passar(NivelDeCarga da_passada) {
  if (da_passada == atual_) {
    candidato_ = atual_;
    contagem_ = 0;
  } else if (da_passada != candidato_) {
    candidato_ = da_passada;
    contagem_ = 1;
  } else if (++contagem_ >= 3) {
    atual_ = candidato_;
    contagem_ = 0;
  }
  return atual_;
}

float ram_livre_pct(uint64_t total, uint64_t disponivel) {
  if (total == 0) return 100.0f;
  return static_cast<float>(static_cast<double>(disponivel) * 100.0 / static_cast<double>(total));
}

float limitar_pct(float v) {
  if (std::isnan(v)) return v;
  return std::clamp(v, 0.0f, 100.0f);
}

std::string nome_sem_exe(std::string_view nome) {
  if (nome.size() > 4 && nome.substr(nome.size() - 4) == ".exe") nome.remove_suffix(4);
  return std::string(nome);
}

std::optional<std::string_view> rotulo_do_grupo(std::string_view nome) {
  for (const auto& r : kRotulos)
    if (r.nome == nome) return r.rotulo;
  return std::nullopt;
}

bool eh_processo_de_tela(std::string_view nome) {
  return std::find(std::begin(kNomesDeTela), std::end(kNomesDeTela), nome) != std::end(kNomesDeTela);
}

std::vector<GrupoDeProcessos> agrupar_processos(const std::vector<platform::ProcessInfo>& processos, uint64_t nucleos,
                                                float cpu, uint64_t ram_total, uint64_t ram_disponivel) {
  if (nucleos == 0) nucleos = 1;
  std::vector<GrupoDeProcessos> grupos;  // in order of first appearance
  std::map<std::string, size_t, std::less<>> por_nome;
  for (const auto& p : processos) {
    std::string nome = nome_sem_exe(p.name);
    auto [it, novo] = por_nome.try_emplace(nome, grupos.size());
    if (novo) {
      GrupoDeProcessos g;
      g.nome = nome;
      if (auto r = rotulo_do_grupo(nome)) g.rotulo = std::string(*r);
      grupos.push_back(std::move(g));
    }
    auto& g = grupos[it->second];
    g.instancias++;
    g.cpu_pct += limitar_pct(p.cpu / static_cast<float>(nucleos));
    g.ram = somar_saturado(g.ram, p.memory);
  }

  // What the groups do not account for: processes the system would not let us measure.
  float cpu_dos_grupos = 0;
  uint64_t ram_dos_grupos = 0;
  for (const auto& g : grupos) {
    cpu_dos_grupos += g.cpu_pct;
    ram_dos_grupos = somar_saturado(ram_dos_grupos, g.ram);
  }
  const float resto_cpu = std::fmax(cpu - cpu_dos_grupos, 0.0f);
  const uint64_t usada = ram_total > ram_disponivel ? ram_total - ram_disponivel : 0;
  const uint64_t resto_ram = usada > ram_dos_grupos ? usada - ram_dos_grupos : 0;
  if (resto_cpu >= 1.0f || resto_ram >= kRestoDeMemoriaMinimo) {
    GrupoDeProcessos g;
    g.nome = std::string(kNaoAtribuido);
    g.rotulo = std::string(*rotulo_do_grupo(kNaoAtribuido));
    g.instancias = 0;
    g.cpu_pct = resto_cpu;
    g.ram = resto_ram;
    grupos.push_back(std::move(g));
  }

  // Heaviest first, by the larger of its CPU share and its share of the memory; ties keep their order.
  auto peso = [&](const GrupoDeProcessos& g) -> double {
    const double c = g.cpu_pct;
    if (ram_total == 0) return c;
    return std::fmax(c, static_cast<double>(g.ram) * 100.0 / static_cast<double>(ram_total));
  };
  std::vector<std::pair<int64_t, size_t>> chaves;
  chaves.reserve(grupos.size());
  for (size_t i = 0; i < grupos.size(); ++i) chaves.emplace_back(ordem_total(peso(grupos[i])), i);
  std::stable_sort(chaves.begin(), chaves.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<GrupoDeProcessos> out;
  out.reserve(std::min(kMaxGrupos, chaves.size()));
  for (size_t i = 0; i < chaves.size() && i < kMaxGrupos; ++i) out.push_back(std::move(grupos[chaves[i].second]));
  return out;
}

void ordenar_processos(std::vector<ProcessoMonitorado>& v) {
  std::stable_sort(v.begin(), v.end(), [](const ProcessoMonitorado& a, const ProcessoMonitorado& b) {
    const int32_t ka = ordem_total(a.cpu_pct), kb = ordem_total(b.cpu_pct);
    if (ka != kb) return ka > kb;
    return a.ram > b.ram;
  });
}

}  // namespace zeva::cftv
