// One 1 GiB cloud segment (a sparse file: its pages read as zeros without touching the disk) uploaded
// through the camera agent's upload path to a loopback TLS server that counts the body and drops it,
// then the same file with `curl -T` to the same server. Reported: MiB/s of both, their ratio (goal: at
// least 0.8), and the growth of the process's resident memory during the upload (goal: flat, a few
// MiB of buffers whatever the file's size).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "cftv/gravacao_nuvem.hpp"
#include "cftv/subir_gravacao.hpp"
#include "core/paths.hpp"
#include "peers/http_server/http_server.hpp"
#include "peers/http_server/test_guard.hpp"
#include "zeva_build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zeva;

constexpr uint64_t kTamanho = uint64_t{1} << 30;
constexpr double kMiB = 1024.0 * 1024.0;

// VmRSS of this process, in bytes.
uint64_t residente() {
  std::ifstream f("/proc/self/status");
  std::string linha;
  while (std::getline(f, linha))
    if (linha.rfind("VmRSS:", 0) == 0) return std::stoull(linha.substr(6)) * 1024;
  return 0;
}

// Names the storage host as 127.0.0.1, for the guard and for curl alike.
class UmNome final : public net::Resolver {
 public:
  Result<std::vector<net::IpAddress>> resolve(std::string_view, uint16_t) override {
    return std::vector<net::IpAddress>{*net::IpAddress::from_text("127.0.0.1")};
  }
};

void BM_SubirSegmentoDe1GiB(benchmark::State& state) {
  const auto pasta = make_private_dir(fs::temp_directory_path(), "zeva-bench-subida-");
  if (!pasta) {
    state.SkipWithError(pasta.error().c_str());
    return;
  }
  const fs::path dados = *pasta;
  const std::string nome = "1734567890-000000000.mp4";
  const fs::path arquivo = cftv::pasta_nuvem_da_camera(dados, 1) / nome;
  const std::string host = "balde" + std::string(build::kUploadStorageSuffix);

  test::HttpServer srv({.tls = true, .extra_names = {host}, .count_bodies_only = true});
  srv.fallback([](const test::SeenRequest&) { return test::Reply::status_only(200); });
  auto guarda = std::make_shared<test::LoopbackGuard>(std::make_shared<UmNome>());
  guarda->allow_port(srv.port());
  cftv::RedeDeSubida rede;
  rede.guarda = guarda;
  rede.ca_file = srv.ca_file();
  Runtime runtime;
  const std::string url = "https://" + host + ":" + std::to_string(srv.port()) + "/segmento?X-Assinatura=a";

  for (auto _ : state) {
    fs::create_directories(arquivo.parent_path());
    { std::ofstream(arquivo).flush(); }
    if (::truncate(arquivo.c_str(), static_cast<off_t>(kTamanho)) != 0) {
      state.SkipWithError("truncate");
      break;
    }
    const uint64_t antes = residente();
    std::atomic<bool> fim{false};
    std::atomic<uint64_t> pico{antes};
    std::thread amostras([&] {
      while (!fim) {
        const uint64_t r = residente();
        for (uint64_t p = pico.load(); r > p && !pico.compare_exchange_weak(p, r);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto status = cftv::subir_arquivo_da_camera(cftv::TipoDeSubida::Gravacao, runtime, rede, dados,
                                                {url, 1, nome});
    const double nosso = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fim = true;
    amostras.join();
    if (!status || *status != 200) {
      state.SkipWithError(status ? "status" : status.error().c_str());
      break;
    }

    // The same bytes with curl, to the same server (the segment was deleted after its 200).
    { std::ofstream(arquivo).flush(); }
    (void)::truncate(arquivo.c_str(), static_cast<off_t>(kTamanho));
    const std::string curl = "curl -s -o /dev/null -T '" + arquivo.string() + "' --cacert '" + srv.ca_file() +
                             "' --resolve " + host + ":" + std::to_string(srv.port()) + ":127.0.0.1 '" + url + "'";
    const auto t1 = std::chrono::steady_clock::now();
    const int rc = std::system(curl.c_str());
    const double deles = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    if (rc != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    state.counters["nosso_MiB_s"] = kTamanho / kMiB / nosso;
    state.counters["curl_MiB_s"] = kTamanho / kMiB / deles;
    state.counters["razao"] = deles / nosso;
    state.counters["rss_antes_MiB"] = antes / kMiB;
    state.counters["rss_crescimento_MiB"] = (pico.load() - antes) / kMiB;
  }
  fs::remove_all(dados);
}
BENCHMARK(BM_SubirSegmentoDe1GiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
