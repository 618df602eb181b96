// The heavy work a page can ask of the program, measured as the page sees it on the headless runtime:
// the process's peak resident memory above where it stood (Linux's VmHWM, reset before each case), the
// wall time, and the longest wait of a small UI-thread call made meanwhile (a page that keeps using the
// program while the heavy call runs).
//
//   rgba/2048, rgba/8192:   the pixels of a decoded image (16 MiB, 256 MiB) as the page's answer
//   read_file_x4/256MiB:    four whole-file reads of 256 MiB at once
//   from_bytes_x8_4000px:   eight decodes of a 196-byte PNG that declares 4000 x 4000, what the page holds
//                           afterwards, and what it holds once it navigated away
//   refused/svg, refused/quicktime: a picture of a format that is not taken
//   small_read_while_decoding/4096: a 5-byte read_file's latency while four decodes of a 4096 x 4096
//                                picture run (small_read_ms; decodes_ms: when the four ended)
//   answers_in_flight_x16/256:   sixteen read_file calls of a 256 MiB file at once, taken by a page that
//                                takes one only once no answer came for a second: the program's peak
//                                memory, and how many answers were made before the page took one
//   read_text_file/64:           a 64 MiB text file as the page's answer
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "headless_program.hpp"
#include "once.hpp"
#include "picture_files/picture_files.hpp"
#include "shell/modules/core_modules.hpp"
#include "shell/modules/fs.hpp"

namespace {

using namespace zeva;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

uint64_t status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) * 1024;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The program with the page's modules on the headless runtime, in a folder of its own.
class Program {
 public:
  Program() { fs::create_directories(data()); }
  fs::path data() const { return AppPaths::under(program_.root(), config::kIdentifier).roaming; }
  void navigate(const std::string& path) {
    program_.runtime().play_navigation("main", std::string(build::kProductionOrigin) + path);
  }
  std::future<shell::IpcAnswer> invoke(const std::string& cmd, Json args) {
    return program_.runtime().invoke("main", cmd, std::move(args));
  }
  std::future<shell::IpcAnswer> invoke_bytes(const std::string& cmd, const std::string& bytes) {
    return program_.runtime().invoke("main", cmd, InvokeBody::from_bytes(Bytes(bytes.begin(), bytes.end())));
  }

 private:
  zeva::bench::HeadlessProgram program_{fs::temp_directory_path() / ("zeva-page-work-bench-" + std::to_string(::getpid())),
                                        [](shell::AppBuilder& b) {
                                          for (auto& m : shell::core_modules()) b.module(std::move(m));
                                          b.module(std::make_shared<shell::FsModule>());
                                        }};
};

Program& program() {
  static Program p;
  return p;
}

// Runs `work` while a page thread keeps making a small UI-thread call; reports memory, time and the
// longest wait of those calls.
template <class F>
void measure(benchmark::State& st, F work) {
  auto& p = program();
  for (auto _ : st) {
    std::atomic<bool> done{false};
    std::atomic<int64_t> longest_us{0};
    std::thread pinger([&] {
      while (!done) {
        auto t0 = Clock::now();
        p.invoke("plugin:path|join", Json{{"paths", Json::array({"a", "b"})}}).get();
        int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        if (us > longest_us) longest_us = us;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    reset_peak();
    const uint64_t before = status_bytes("VmRSS:");
    auto t0 = Clock::now();
    work(st);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t peak = status_bytes("VmHWM:");
    done = true;
    pinger.join();
    st.counters["peak_mib"] = double(peak - std::min(peak, before)) / (1 << 20);
    st.counters["seconds"] = secs;
    st.counters["ui_wait_ms"] = double(longest_us) / 1000;
  }
}

// Takes the answers as a page's relay takes them: whichever has come, never waiting on one while others
// wait to be taken (long work waits for the page to take answers). A page slower than the program
// lets answers pile up: it takes one only once none came for `quiet`. Answers how many had come when
// the page took its first.
size_t take_as_they_come(benchmark::State& s, std::vector<std::future<shell::IpcAnswer>>& calls,
                         std::chrono::milliseconds quiet = std::chrono::milliseconds(0)) {
  auto come = [&] {
    return size_t(std::count_if(calls.begin(), calls.end(), [](auto& f) {
      return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
  };
  size_t first = 0;
  for (size_t taken = 0; taken < calls.size(); ++taken) {
    size_t seen = come();
    for (auto since = Clock::now(); seen == 0 || Clock::now() - since < quiet;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (size_t now = come(); now != seen) {
        seen = now;
        since = Clock::now();
      }
    }
    if (taken == 0) first = seen;
    auto next = std::find_if(calls.begin(), calls.end(), [](auto& f) {
      return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    if (auto a = next->get(); a.is_error()) s.SkipWithError(a.error.c_str());
  }
  return first;
}

void BM_Rgba(benchmark::State& st) {
  auto& p = program();
  const int side = int(st.range(0));
  auto rid = p.invoke_bytes("plugin:image|from_bytes", test::encoded_image(side, side, "png")).get();
  if (rid.is_error()) return st.SkipWithError(rid.error.c_str());
  measure(st, [&](benchmark::State& s) {
    auto px = p.invoke("plugin:image|rgba", Json{{"rid", rid.json}}).get();
    if (px.is_error()) s.SkipWithError(px.error.c_str());
  });
  p.invoke("plugin:resources|close", Json{{"rid", rid.json}}).get();
}
BENCHMARK(BM_Rgba)->Arg(2048)->Arg(8192)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFileX4(benchmark::State& st) {
  auto& p = program();
  const fs::path file = p.data() / "256mib.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'z');
    for (int i = 0; i < 256; ++i) out << block;
  }
  measure(st, [&](benchmark::State& s) {
    std::vector<std::future<shell::IpcAnswer>> reads;
    for (int i = 0; i < 4; ++i) reads.push_back(p.invoke("plugin:fs|read_file", Json{{"path", file.string()}}));
    take_as_they_come(s, reads);
  });
  fs::remove(file);
}
BENCHMARK(BM_ReadFileX4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FromBytesX8ThenNavigation(benchmark::State& st) {
  auto& p = program();
  const std::string bomb = test::png_declaring(4000, 4000);
  measure(st, [&](benchmark::State& s) {
    const uint64_t start = status_bytes("VmRSS:");
    int taken = 0;
    for (int i = 0; i < 8; ++i) taken += !p.invoke_bytes("plugin:image|from_bytes", bomb).get().is_error();
    s.counters["taken"] = taken;
    s.counters["held_mib"] = double(status_bytes("VmRSS:") - std::min(start, status_bytes("VmRSS:"))) / (1 << 20);
    p.navigate("/outra");
    s.counters["held_after_navigation_mib"] =
        double(status_bytes("VmRSS:") - std::min(start, status_bytes("VmRSS:"))) / (1 << 20);
  });
}
BENCHMARK(BM_FromBytesX8ThenNavigation)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Refused(benchmark::State& st, std::string bytes) {
  auto& p = program();
  measure(st, [&](benchmark::State& s) {
    auto a = p.invoke_bytes("plugin:image|from_bytes", bytes).get();
    if (!a.is_error()) s.SkipWithError("decoded");
  });
}
BENCHMARK_CAPTURE(BM_Refused, svg, test::heavy_svg())->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Refused, quicktime, test::quicktime_wrapping(test::png_declaring(16000, 16000)))
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A file of `mib` MiB of text in the program's data folder, written sparse (zeros) or as letters.
fs::path data_file(const std::string& name, int64_t mib, bool letters) {
  const fs::path file = program().data() / name;
  if (!letters) {
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, uint64_t(mib) << 20);
    return file;
  }
  std::ofstream out(file, std::ios::binary);
  std::string block(1 << 20, 'z');
  for (int64_t i = 0; i < mib; ++i) out << block;
  return file;
}

void BM_SmallReadWhileDecoding(benchmark::State& st) {
  auto& p = program();
  const fs::path small = data_file("5b.txt", 0, false);
  fs::resize_file(small, 5);
  const int side = int(st.range(0));
  const std::string picture = test::encoded_image(side, side, "png");
  measure(st, [&](benchmark::State& s) {
    auto t0 = Clock::now();
    std::vector<std::future<shell::IpcAnswer>> decodes;
    for (int i = 0; i < 4; ++i) decodes.push_back(p.invoke_bytes("plugin:image|from_bytes", picture));
    auto asked = Clock::now();
    auto read = p.invoke("plugin:fs|read_file", Json{{"path", small.string()}}).get();
    s.counters["small_read_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    if (read.raw.size() != 5) s.SkipWithError("the small read failed");
    for (auto& d : decodes) {
      auto rid = d.get();
      if (rid.is_error()) s.SkipWithError(rid.error.c_str());
      else p.invoke("plugin:resources|close", Json{{"rid", rid.json}}).get();
    }
    s.counters["decodes_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  });
  fs::remove(small);
}
BENCHMARK(BM_SmallReadWhileDecoding)->Arg(512)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnswersInFlightX16(benchmark::State& st) {
  auto& p = program();
  const fs::path file = data_file("in-flight.bin", st.range(0), false);
  measure(st, [&](benchmark::State& s) {
    std::vector<std::future<shell::IpcAnswer>> reads;
    for (int i = 0; i < 16; ++i) reads.push_back(p.invoke("plugin:fs|read_file", Json{{"path", file.string()}}));
    const auto quiet = std::chrono::milliseconds(zeva::bench::once() ? 10 : 1000);
    s.counters["made_before_taken"] = double(take_as_they_come(s, reads, quiet));
  });
  fs::remove(file);
}
BENCHMARK(BM_AnswersInFlightX16)->Arg(1)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadTextFile(benchmark::State& st) {
  auto& p = program();
  const fs::path file = data_file("text.txt", st.range(0), true);
  measure(st, [&](benchmark::State& s) {
    if (auto a = p.invoke("plugin:fs|read_text_file", Json{{"path", file.string()}}).get(); a.is_error())
      s.SkipWithError(a.error.c_str());
  });
  fs::remove(file);
}
BENCHMARK(BM_ReadTextFile)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Large blocks always come from the system and go back to it, so that resident memory follows what
// the program holds.
const int kMallocSetUp = [] {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return 0;
}();

}  // namespace
