// What decoding a picture from a page costs, with the peak resident memory (Linux's VmHWM, reset
// before each case) of this process and of the decoder children, sampled while a decode runs.
//
//   bomb/...:                   decoder bombs of allowed or refused size, in a decoder child (as the
//                               program decodes them); in_process: the same decode in this process
//   jpeg_scans/SCANS/CHILD:     a progressive 4096 x 4096 JPEG whose AC scan is repeated SCANS times,
//                               in this process (CHILD 0) or in a decoder child (CHILD 1)
//   ordinary/...:               one decode of a 1024 x 1024 PNG or JPEG, in this process (as the
//                               program decoded before it had decoder children) and in a child
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "picture_files/picture_files.hpp"
#include "shell/modules/image_decoder_child.hpp"
#include "shell/modules/image_io.hpp"

namespace {

using namespace zeva;
namespace fs = std::filesystem;

uint64_t status_mib(const std::string& file, const char* key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) / 1024;
  return 0;
}

std::vector<std::string> decoder_children() {
  std::vector<std::string> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (long pid; children >> pid;) {
      std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
      std::string args((std::istreambuf_iterator<char>(cmd)), {});
      if (args.find(shell::kDecoderChildArgument) != std::string::npos) found.push_back("/proc/" + std::to_string(pid));
    }
  }
  return found;
}

// The highest VmHWM of any decoder child while it runs, after the warm ones' peaks were reset.
class DecoderPeak {
 public:
  DecoderPeak() {
    for (const auto& c : decoder_children()) std::ofstream(c + "/clear_refs") << "5";
    sampler_ = std::thread([this] {
      while (!done_) {
        for (const auto& c : decoder_children()) peak_ = std::max(peak_.load(), status_mib(c + "/status", "VmHWM:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  uint64_t stop() {
    done_ = true;
    sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread sampler_;
};

std::span<const uint8_t> span_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The decode as the program made it before: the loader in this process.
Result<shell::RgbaImage> decode_in_process(const std::string& bytes) {
  auto picture = TRY(shell::declared_picture(span_of(bytes)));
  auto pb = shell::decode_pixbuf(picture);
  if (!pb) return fail(pb.error().text);
  return shell::rgba_of_pixbuf(pb->get());
}

// The decoder's peak is sampled for bombs only: the sampler's work would weigh on an ordinary decode.
void measure(benchmark::State& st, const std::string& bytes, bool in_child, bool sample_decoder) {
  uint64_t program_peak = 0, decoder_peak = 0;
  std::string outcome;
  for (auto _ : st) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const uint64_t start = status_mib("/proc/self/status", "VmRSS:");
    std::optional<DecoderPeak> decoder;
    if (in_child && sample_decoder) decoder.emplace();
    auto got = in_child ? shell::decode_image(span_of(bytes)) : decode_in_process(bytes);
    if (decoder) decoder_peak = std::max(decoder_peak, decoder->stop());
    program_peak = std::max(program_peak, status_mib("/proc/self/status", "VmHWM:") - start);
    outcome = got ? std::to_string(got->width) + " x " + std::to_string(got->height) : got.error();
  }
  st.counters["program_peak_mib"] = double(program_peak);
  if (in_child && sample_decoder) st.counters["decoder_peak_mib"] = double(decoder_peak);
  st.SetLabel(outcome);
}

void BM_Bomb(benchmark::State& st, std::string bytes, bool in_child) { measure(st, bytes, in_child, true); }
BENCHMARK_CAPTURE(BM_Bomb, webp_lossless_16384, test::webp_lossless_declaring(16384, 16384), true)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bomb, webp_lossless_8192, test::webp_lossless_declaring(8192, 8192), true)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bomb, bmp_8192_top_down, test::bmp_declaring(8192, -8192), true)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bomb, bmp_rle8_8192, test::bmp_rle8_ending_at_once(8192, 8192), true)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bomb, webp_lossless_8192_in_process, test::webp_lossless_declaring(8192, 8192), false)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bomb, bmp_8192_top_down_in_process, test::bmp_declaring(8192, -8192), false)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bomb, bmp_rle8_8192_in_process, test::bmp_rle8_ending_at_once(8192, 8192), false)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JpegScans(benchmark::State& st) {
  measure(st, test::progressive_jpeg(4096, 4096, int(st.range(0))), st.range(1) != 0, true);
}
BENCHMARK(BM_JpegScans)->ArgNames({"scans", "child"})->ArgsProduct({{100, 2000}, {0, 1}})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ordinary(benchmark::State& st, const char* type, bool in_child) {
  measure(st, test::encoded_image(1024, 1024, type), in_child, false);
}
BENCHMARK_CAPTURE(BM_Ordinary, png_1024_in_process, "png", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ordinary, png_1024_child, "png", true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ordinary, jpeg_1024_in_process, "jpeg", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ordinary, jpeg_1024_child, "jpeg", true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
