// The program's side of the soak run: the real program (app_run_with on the headless runtime) with a
// page that drives it as the shop's page would for the run's length. Started by the conductor
// (conductor.cpp) as a process of its own, so that its memory, descriptors, threads and children are
// the program's alone.
#include "soak.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "net/fake_resolver.hpp"
#include "peers/http_server/test_guard.hpp"
#include "cftv/subir_gravacao.hpp"
#include "running_app.hpp"
#include "shell/commands.hpp"

namespace zeva::soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The page's notes: one line each, seconds since the start first.
class Caderno {
 public:
  Caderno(const fs::path& arquivo, Steady::time_point inicio) : f_(std::fopen(arquivo.c_str(), "w")), inicio_(inicio) {}
  ~Caderno() {
    if (f_) std::fclose(f_);
  }
  void linha(const std::string& texto) {
    std::lock_guard lk(mu_);
    if (!f_) return;
    const double t = std::chrono::duration<double>(Steady::now() - inicio_).count();
    std::fprintf(f_, "%.1f\t%s\n", t, texto.c_str());
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  FILE* f_;
  Steady::time_point inicio_;
};

struct Subida {
  bool hls = false;
  int64_t camera = 0;
  std::string arquivo;
};

// The C heap of this process: bytes in use and bytes held free, which tell a leak from memory that
// the allocator keeps.
std::string heap() {
  const struct mallinfo2 m = ::mallinfo2();
  return fmt::format("heap\t{}\t{}", m.uordblks + m.hblkhd, m.fordblks);
}

Json alvo(const Argumentos& a, int camera) {
  return {{"cameraId", camera},
          {"host", a.endereco},
          {"porta", a.portas_das_cameras.at(static_cast<size_t>(camera - 1))},
          {"caminho", kCaminhoDaCamera},
          {"usuario", kUsuarioDaCamera},
          {"senha", kSenhaDaCamera}};
}

}  // namespace

int rodar_pagina(const Argumentos& a) {
  const auto inicio = Steady::now();
  const auto fim = inicio + std::chrono::seconds(static_cast<int64_t>(a.minutos * 60));
  Caderno notas(a.pasta / "pagina.tsv", inicio);

  // The storage service's name answers the upload peer on loopback; everything else as the program.
  auto resolver = std::make_shared<net::testing_support::FakeResolver>();
  resolver->answer(host_de_subida(), {"127.0.0.1"});
  auto guarda = std::make_shared<test::LoopbackGuard>(resolver);
  guarda->allow_port(a.porta_de_subida);
  auto rede = std::make_shared<cftv::RedeDeSubida>();
  rede->guarda = guarda;
  rede->ca_file = a.ca_de_subida;

  test::RunningApp::Setup setup;
  setup.options = [&](app::RunOptions& o) {
    o.paths = AppPaths::under(a.pasta / "casa", config::kIdentifier);
    o.log_to_stdout = false;
  };
  // The uploads go through the program's own body, with the storage service reached on loopback.
  setup.extra = [rede](shell::CommandRegistry& reg) {
    for (auto [nome, tipo] : {std::pair{"cftv_pc_subir", cftv::TipoDeSubida::Hls},
                              std::pair{"cftv_pc_subir_gravacao", cftv::TipoDeSubida::Gravacao}}) {
      reg.replace(nome, [rede, tipo](shell::CommandCall& c) -> shell::CommandResult {
        cftv::PedidoDeSubida p;
        p.url = TRY(c.args().text("url"));
        p.camera_id = TRY(c.args().i64("cameraId"));
        p.arquivo = TRY(c.args().text("arquivo"));
        const shell::AppHandle app = c.app();
        return TRY(cftv::subir_arquivo_da_camera(tipo, app.runtime(), *rede, app.paths().roaming, p));
      });
    }
  };
  test::RunningApp app(std::move(setup));
  if (!app.started()) {
    notas.linha("erro\tthe program did not start");
    return 2;
  }
  app.rt().play_navigation("main", test::production_page("/cameras"));

  std::atomic<uint64_t> chamadas{0};
  auto chamar = [&](const std::string& comando, Json args, std::chrono::seconds limite = 20s) {
    ++chamadas;
    auto f = app.rt().invoke("main", comando, std::move(args));
    if (f.wait_for(limite) != std::future_status::ready) {
      notas.linha(fmt::format("sem-resposta\t{}", comando));
      return shell::IpcAnswer::err("<no answer>");
    }
    auto r = f.get();
    if (r.is_error()) notas.linha(fmt::format("erro\t{}\t{}", comando, r.error));
    return r;
  };

  int handler = 1;
  for (const char* e : {"cftv-gravacao-pronta", "cftv-hls-arquivo", "cftv-movimento", "monitor-nivel"})
    chamar("plugin:event|listen", {{"event", e}, {"handler", handler++}});
  notas.linha("versao\t" + json_dump(chamar("get_app_version", Json::object()).json));

  // The phone first: one backup of WhatsApp and SMS through the simulated phone.
  {
    auto r = chamar("celular_backup_whatsapp", {{"canal", "__CHANNEL__:7"}, {"contatos", nullptr}, {"extras", Json::array({"sms"})}},
                    180s);
    notas.linha(fmt::format("backup\t{}", r.is_error() ? r.error : json_dump(r.json)));
  }

  chamar("monitor_governador", {{"ligado", true}});
  for (int c = 1; c <= 4; ++c) {
    auto r = chamar("cftv_pc_gravar", {{"alvo", alvo(a, c)}, {"limiteGb", a.limite_gb}});
    notas.linha(fmt::format("gravar\t{}\t{}", c, r.is_error() ? r.error : json_dump(r.json)));
    chamar("cftv_pc_gravar_nuvem", {{"alvo", alvo(a, c)}, {"segundos", 60}});
  }
  if (!a.sem("hls")) chamar("cftv_pc_hls", {{"alvo", alvo(a, 1)}});
  chamar("cftv_pc_ouvir_movimento", {{"alvo",
                                      {{"recorderId", 1},
                                       {"host", a.endereco},
                                       {"portaHttp", a.porta_do_gravador},
                                       {"usuario", kUsuarioDoGravador},
                                       {"senha", kSenhaDoGravador}}}});
  notas.linha("partida");

  // Uploads, as the page answers the program's events: one at a time beside the page's own calls.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Subida> fila;
  std::atomic<bool> acabou{false};
  std::thread subidas([&] {
    for (;;) {
      Subida s;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return acabou || !fila.empty(); });
        if (fila.empty()) return;
        s = std::move(fila.front());
        fila.pop_front();
      }
      const std::string url = fmt::format("https://{}:{}/{}cam-{}/{}?X-Assinatura=soak", host_de_subida(),
                                          a.porta_de_subida, s.hls ? "hls/" : "", s.camera, s.arquivo);
      auto r = chamar(s.hls ? "cftv_pc_subir" : "cftv_pc_subir_gravacao",
                      {{"url", url}, {"cameraId", s.camera}, {"arquivo", s.arquivo}}, 330s);
      if (!s.hls)
        notas.linha(fmt::format("subida\t{}\t{}\t{}", s.camera, s.arquivo, r.is_error() ? "erro" : json_dump(r.json)));
      else if (r.is_error())
        notas.linha(fmt::format("subida-hls\t{}\t{}\terro", s.camera, s.arquivo));
    }
  });

  uint64_t assinatura = 0;
  uint32_t canal = 100;
  bool ao_vivo = false;
  uint64_t alertas = 0, bytes_ao_vivo = 0, segundos = 0;
  for (auto proximo = Steady::now(); proximo < fim; proximo += 1s, ++segundos) {
    std::this_thread::sleep_until(proximo);
    // What reached the page since the last second.
    for (auto& d : app.rt().take_deliveries("main")) {
      if (auto* e = std::get_if<shell::EventMessage>(&d)) {
        if (e->event == "cftv-gravacao-pronta" || e->event == "cftv-hls-arquivo") {
          const bool hls = e->event == "cftv-hls-arquivo";
          if (!hls) notas.linha(fmt::format("pronta\t{}\t{}", e->payload.value("cameraId", 0), e->payload.value("arquivo", "")));
          {
            std::lock_guard lk(mu);
            fila.push_back({hls, e->payload.value("cameraId", int64_t{0}), e->payload.value("arquivo", std::string())});
          }
          cv.notify_one();
        } else if (e->event == "cftv-movimento") {
          ++alertas;
        }
      } else if (auto* m = std::get_if<shell::ChannelMessage>(&d)) {
        if (m->channel >= 1000) bytes_ao_vivo += m->raw.size();
      }
    }

    // Every second: the version, a fresh subscription to the monitor in place of the last, printers.
    if (!a.sem("versao")) chamar("get_app_version", Json::object());
    if (!a.sem("monitor")) {
      auto r = chamar("monitor_assinar", {{"canal", fmt::format("__CHANNEL__:{}", ++canal)}, {"intervaloMs", 1000}, {"detalhe", false}});
      if (assinatura) chamar("monitor_cancelar", {{"id", assinatura}});
      assinatura = r.is_error() || !r.json.is_number_unsigned() ? 0 : r.json.get<uint64_t>();
    }
    if (!a.sem("impressoras")) chamar("list_printers", Json::object());

    // Every 10 s: a WhatsApp page and the SMS list.
    if (segundos % 10 == 5 && !a.sem("celular")) {
      chamar("celular_whatsapp_linhas", {{"udid", kUdid}, {"qual", "pessoal"}, {"depoisDe", 0}, {"limite", 50}}, 30s);
      chamar("celular_sms", {{"udid", kUdid}}, 30s);
    }
    // A live view of camera 2 opened for a minute every three.
    if (segundos % 180 == 30 && !ao_vivo && !a.sem("vivo")) {
      chamar("cftv_pc_ao_vivo", {{"alvo", alvo(a, 2)}, {"canal", fmt::format("__CHANNEL__:{}", 1000 + segundos)}});
      ao_vivo = true;
      notas.linha("ao-vivo\tabre");
    } else if (segundos % 180 == 90 && ao_vivo) {
      chamar("cftv_pc_parar", {{"cameraId", 2}, {"tipo", "vivo"}});
      ao_vivo = false;
      notas.linha(fmt::format("ao-vivo\tfecha\t{}", bytes_ao_vivo));
    }
    if (segundos % 60 == 0) {
      notas.linha(heap());
      notas.linha(fmt::format("alertas\t{}", alertas));
      notas.linha(fmt::format("chamadas\t{}", chamadas.load()));
    }
  }
  notas.linha(fmt::format("alertas\t{}", alertas));
  notas.linha(fmt::format("chamadas\t{}", chamadas.load()));
  notas.linha("fim-da-pagina");
  {
    std::lock_guard lk(mu);
    acabou = true;
  }
  cv.notify_one();
  subidas.join();
  // The program ends as the tray's quit ends it: every recording finishes its file.
  const int codigo = app.stop();
  notas.linha(fmt::format("saida\t{}", codigo));
  return codigo;
}

}  // namespace zeva::soak
