// The light copy's speed next to plain ffmpeg with the same arguments, in the same run: each
// iteration makes one light copy through the program's code (measuring the source, the progress
// lines read and turned into fractions, standard error kept, the child held in its job's slot) and
// then runs ffmpeg alone with the very argument list of that copy. The time of the copy is the
// benchmark's time; `ffmpeg_s` is plain ffmpeg's, and `sobrecarga_pct` how much longer the copy took
// (goal: under 5%). Alternating the two in every iteration keeps the machine's load out of the
// comparison as far as it can be.
//
// The source is made here with ffmpeg's lavfi test sources: 20 s of 1280x720 H.264 with AAC sound,
// long enough that the copy's fixed cost (one extra short ffmpeg run, the measure) is weighed
// against an encode of some seconds, as it is with the long videos the copies are made of.
// Without ffmpeg on PATH the benchmark is skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "cftv/codificador_da_copia.hpp"
#include "cftv/copia_leve.hpp"
#include "cftv/medir_video.hpp"
#include "cftv/receita_da_copia_leve.hpp"
#include "cftv/video_pesado.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "platform/process.hpp"
#include "once.hpp"

namespace fs = std::filesystem;
using namespace zeva;
using namespace zeva::cftv;

namespace {

using Relogio = std::chrono::steady_clock;

bool rodar(const fs::path& programa, std::vector<std::string> args) {
  platform::Command c;
  c.program = programa;
  c.args = std::move(args);
  auto filho = platform::spawn(c);
  if (!filho) return false;
  auto st = filho->wait();
  return st && st->success();
}

struct Cenario {
  fs::path pasta;
  fs::path ffmpeg;
  fs::path origem;
};

std::optional<Cenario> preparar() {
  auto ffmpeg = platform::find_on_path("ffmpeg");
  if (!ffmpeg) return std::nullopt;
  auto pasta = make_private_dir(fs::temp_directory_path(), "zeva-bench-video-");
  if (!pasta) return std::nullopt;
  Cenario c{*pasta, *ffmpeg, *pasta / "entrega.mp4"};
  const bool ok = rodar(c.ffmpeg, {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=1280x720:rate=25:duration=20", "-f", "lavfi", "-i",
                                   "sine=frequency=440:duration=20", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", c.origem.string()});
  if (!ok) {
    fs::remove_all(c.pasta);
    return std::nullopt;
  }
  return c;
}

double segundos(Relogio::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

static void BM_CopiaLeveContraFfmpegPuro(benchmark::State& state) {
  auto cenario = preparar();
  if (!cenario) {
    state.SkipWithError("ffmpeg is not on PATH, or the source could not be made");
    for (auto _ : state) {
    }
    return;
  }
  auto receita = ler_receita(RECEITA_DA_COPIA_LEVE);
  if (!receita) {
    state.SkipWithError(receita.error().c_str());
    for (auto _ : state) {
    }
    return;
  }
  // The software encoder, as on a machine without a working hardware one; no probe in the timing.
  CodificadorEscolhido codificador;
  codificador.obter([] { return Codificador::Libx264; });
  RealClock relogio;
  const fs::path da_copia = cenario->pasta / "copia.mp4";
  const fs::path do_ffmpeg = cenario->pasta / "puro.mp4";
  auto args = argumentos_da_copia(*receita, "libx264", cenario->origem.native(), do_ffmpeg.native());
  if (!args) {
    state.SkipWithError(args.error().c_str());
    for (auto _ : state) {
    }
    return;
  }

  double total_copia = 0, total_puro = 0;
  size_t eventos = 0;
  bool puro_primeiro = false;
  for (auto _ : state) {
    // Which of the two goes first alternates, so that neither always meets a warmer cache.
    double t_copia = 0, t_puro = 0;
    std::string erro;
    auto copiar = [&] {
      Trabalho trabalho(Trabalho::Tipo::Copia);
      PedidoDeCopia pedido{cenario->ffmpeg, *receita, cenario->origem, da_copia, &codificador, &relogio,
                           [&eventos](double) { ++eventos; }};
      const auto t0 = Relogio::now();
      auto bytes = gerar_copia_leve(pedido, trabalho);
      t_copia = segundos(Relogio::now() - t0);
      if (!bytes) erro = bytes.error();
    };
    // The same list, "-progress pipe:1" included: its output goes to the null device here.
    auto puro = [&] {
      const auto t0 = Relogio::now();
      const bool ok = rodar(cenario->ffmpeg, *args);
      t_puro = segundos(Relogio::now() - t0);
      if (!ok) erro = "plain ffmpeg failed";
    };
    if (puro_primeiro) {
      puro();
      copiar();
    } else {
      copiar();
      puro();
    }
    puro_primeiro = !puro_primeiro;
    if (!erro.empty()) {
      state.SkipWithError(erro.c_str());
      break;
    }
    state.SetIterationTime(t_copia);
    total_copia += t_copia;
    total_puro += t_puro;
  }
  if (total_puro > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["ffmpeg_s"] = total_puro / n;
    state.counters["copia_s"] = total_copia / n;
    state.counters["sobrecarga_pct"] = (total_copia / total_puro - 1.0) * 100.0;
    state.counters["eventos"] = static_cast<double>(eventos) / n;
  }
  fs::remove_all(cenario->pasta);
}
BENCHMARK(BM_CopiaLeveContraFfmpegPuro)->UseManualTime()->Iterations(zeva::bench::iterations(4))->Unit(benchmark::kSecond);

// The one fixed cost a light copy adds to ffmpeg's own work: the measuring run that gives the
// progress its duration (ffmpeg describing the input, then ending). On a loaded machine this figure
// says more than the difference of two long encodes, which the load's noise can swamp.
static void BM_MedidaAntesDaCopia(benchmark::State& state) {
  auto cenario = preparar();
  if (!cenario) {
    state.SkipWithError("ffmpeg is not on PATH, or the source could not be made");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(medir_video(cenario->ffmpeg, cenario->origem.native()));
  fs::remove_all(cenario->pasta);
}
BENCHMARK(BM_MedidaAntesDaCopia)->Unit(benchmark::kMillisecond)->UseRealTime();
