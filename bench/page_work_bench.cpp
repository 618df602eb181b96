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
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "config/context.hpp"
#include "core/paths.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_runtime.hpp"
#include "shell/modules/core_modules.hpp"
#include "shell/modules/fs.hpp"
#include "zeva_build_settings.hpp"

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

// The program's page modules on the headless runtime, in a folder of its own, removed at the end.
class Program {
 public:
  Program() {
    shell::AppBuilder b;
    for (auto& m : shell::core_modules()) b.module(std::move(m));
    b.module(std::make_shared<shell::FsModule>());
    b.paths(AppPaths::under(root_, config::kIdentifier));
    shell::HeadlessRuntime::Options o;
    o.record = false;
    auto r = std::make_unique<shell::HeadlessRuntime>(o);
    rt_ = r.get();
    auto built = b.build(config::build_app_context({}), std::move(r));
    if (!built) std::abort();
    app_.emplace(std::move(built).value());
    loop_ = std::thread([this] { (void)app_->run(); });
    rt_->wait_started();
    navigate("/");
    fs::create_directories(data());
  }
  ~Program() {
    app_->handle().exit(0);
    loop_.join();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path data() const { return AppPaths::under(root_, config::kIdentifier).roaming; }
  void navigate(const std::string& path) { rt_->play_navigation("main", std::string(build::kProductionOrigin) + path); }
  std::future<shell::IpcAnswer> invoke(const std::string& cmd, Json args) { return rt_->invoke("main", cmd, std::move(args)); }
  std::future<shell::IpcAnswer> invoke_bytes(const std::string& cmd, const std::string& bytes) {
    return rt_->invoke("main", cmd, InvokeBody::from_bytes(Bytes(bytes.begin(), bytes.end())));
  }

 private:
  fs::path root_ = fs::temp_directory_path() / ("zeva-page-work-bench-" + std::to_string(::getpid()));
  shell::HeadlessRuntime* rt_ = nullptr;
  std::optional<shell::App> app_;
  std::thread loop_;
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

std::string png_of(int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(pb, 0x336699ff);
  gchar* buf = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", nullptr, nullptr);
  g_object_unref(pb);
  std::string out(buf, size);
  g_free(buf);
  return out;
}

void put_be32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}
std::string chunk(const std::string& type, const std::string& data) {
  std::string c(4, '\0');
  put_be32(c, 0, uint32_t(data.size()));
  c += type + data;
  std::string crc(4, '\0');
  put_be32(crc, 0, uint32_t(::crc32(::crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4),
                                    reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()))));
  return c + crc;
}
// A PNG that declares width x height and holds one row of pixels.
std::string png_declaring(uint32_t w, uint32_t h) {
  std::string ihdr(13, '\0');
  put_be32(ihdr, 0, w);
  put_be32(ihdr, 4, h);
  ihdr[8] = 8, ihdr[9] = 6;
  std::string row(1 + size_t(w) * 4, '\0');
  uLongf n = ::compressBound(uLong(row.size()));
  std::string z(n, '\0');
  ::compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(row.data()), uLong(row.size()));
  z.resize(n);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z);
}

void BM_Rgba(benchmark::State& st) {
  auto& p = program();
  const int side = int(st.range(0));
  auto rid = p.invoke_bytes("plugin:image|from_bytes", png_of(side, side)).get();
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
    for (auto& r : reads)
      if (auto a = r.get(); a.is_error()) s.SkipWithError(a.error.c_str());
  });
  fs::remove(file);
}
BENCHMARK(BM_ReadFileX4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FromBytesX8ThenNavigation(benchmark::State& st) {
  auto& p = program();
  const std::string bomb = png_declaring(4000, 4000);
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
const char kHeavySvg[] =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="4000" height="4000"><filter id="f"><feGaussianBlur )svg"
    R"svg(stdDeviation="999"/><feMorphology radius="999"/></filter><rect width="4000" height="4000" filter="url(#f)"/></svg>)svg";
std::string quicktime_wrapping(const std::string& picture) {
  std::string idsc(78, '\0');
  put_be32(idsc, 0, 86);
  idsc.replace(4, 4, "png ");
  auto atom = [](const std::string& type, const std::string& data) {
    std::string a(4, '\0');
    put_be32(a, 0, uint32_t(8 + data.size()));
    return a + type + data;
  };
  return atom("idsc", idsc) + atom("idat", picture);
}
BENCHMARK_CAPTURE(BM_Refused, svg, std::string(kHeavySvg))->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Refused, quicktime, quicktime_wrapping(png_declaring(16000, 16000)))
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Large blocks always come from the system and go back to it, so that resident memory follows what
// the program holds.
const int kMallocSetUp = [] {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return 0;
}();

}  // namespace
