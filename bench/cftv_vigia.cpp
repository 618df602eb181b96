// The watch that a recording's supervisor keeps over its ffmpeg, measured as the supervisor runs it:
// one measure every 5 s of its clock, here one per iteration on a clock that moves 5 s each time,
// while the segment in progress grows a little between two measures. This process stands for ffmpeg:
// it holds the segment open for writing, as ffmpeg does. The folder holds either nothing else or
// 20,000 earlier segments (about 70 days of 300-s segments of one camera).
// Reported: `cpu_ms_por_minuto`, the processor time of the watch per minute of one recording (twelve
// measures); the goal is that it does not grow with the folder.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "cftv/filho_de_camera.hpp"
#include "core/fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zeva;

double cpu_da_thread() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A private folder under the system's temporary folder, removed however the run ends.
class PastaTemporaria {
 public:
  PastaTemporaria() {
    std::string modelo = (fs::temp_directory_path() / "zeva-bench-vigia-XXXXXX").string();
    if (::mkdtemp(modelo.data())) caminho_ = modelo;
  }
  ~PastaTemporaria() {
    std::error_code ec;
    if (!caminho_.empty()) fs::remove_all(caminho_, ec);
  }
  const fs::path& caminho() const { return caminho_; }

 private:
  fs::path caminho_;
};

void BM_VigiaDaGravacao(benchmark::State& state) {
  const auto antigos = static_cast<int>(state.range(0));
  PastaTemporaria tmp;
  if (tmp.caminho().empty()) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const fs::path pasta = tmp.caminho() / "cam-1";
  fs::create_directories(pasta);
  // Earlier segments, named as ffmpeg names them, one every 300 s, each with a little content.
  for (int i = 0; i < antigos; ++i) {
    const int dia = i / 288, segundo = i % 288 * 300;
    const std::string nome =
        fmt::format("2024{:02}{:02}-{:02}{:02}00.mp4", 1 + dia / 28, 1 + dia % 28, segundo / 3600, segundo / 60 % 60);
    UniqueFd f(::open((pasta / nome).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    if (!f || ::write(f.get(), "mdat", 4) != 4) {
      state.SkipWithError("could not write the earlier segments");
      return;
    }
  }
  // The segment in progress, held open for writing as ffmpeg holds it.
  UniqueFd atual(::open((pasta / "20240601-120000.mp4").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  if (!atual) {
    state.SkipWithError("could not open the current segment");
    return;
  }

  cftv::GuardaDaGravacao guarda(pasta, cftv::limite_sem_crescer(std::chrono::seconds(300)));
  SteadyTime agora{};
  guarda.novo_filho(agora, static_cast<uint32_t>(::getpid()));
  double cpu = 0;
  int64_t medidas = 0;
  for (auto _ : state) {
    (void)!::write(atual.get(), "quadro", 6);
    agora += cftv::kMedirAGravacao;
    const double antes = cpu_da_thread();
    benchmark::DoNotOptimize(guarda.olhar(agora, std::chrono::seconds(5)));
    cpu += cpu_da_thread() - antes;
    ++medidas;
  }
  const double por_minuto = 60.0 / static_cast<double>(cftv::kMedirAGravacao.count());
  state.counters["cpu_ms_por_minuto"] = medidas ? cpu / static_cast<double>(medidas) * por_minuto * 1e3 : 0;
  state.counters["segmentos_antigos"] = antigos;
}
BENCHMARK(BM_VigiaDaGravacao)->Arg(0)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace
