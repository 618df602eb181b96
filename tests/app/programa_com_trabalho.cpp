// The program (app_run_with on the headless runtime, ending as the real program does) with a page
// that leaves heavy work running, so that a test can end it and see what its end waits for.
//
//   zeva-programa-com-trabalho pasta=DIR [camera=RTSP_URL] [imagem=PNG imagens=N] [copia=VIDEO]
//                              [envio=PORT:CA_FILE] [ponte=1]
//
// DIR is the program's home (AppPaths::under). The page starts, as asked: a local recording of the
// camera; N decodes of the PNG (`plugin:image|from_path`, the file in the roaming folder); a light copy
// of VIDEO (picked in the file dialog) with the system's ffmpeg; an upload of one 5 MiB part to the
// storage service on 127.0.0.1:PORT (whose certificate CA_FILE signs); a send to the local companion
// service (ZEVA_LOCAL_API_PORT and ZEVA_LOCAL_TOKEN_PATH in the environment). It prints
// "gravacao FOLDER" for the recording, "pronto" once the recording writes pictures and the copy has
// reported progress, and then waits: SIGTERM ends the program, and so does the line "sair" on its
// standard input, as the tray's quit. The exit code is the program's.
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "cftv/video_pesado_commands.hpp"
#include "gravacao_de_teste.hpp"
#include "net/fake_resolver.hpp"
#include "peers/http_server/test_guard.hpp"
#include "platform/process.hpp"
#include "running_app.hpp"
#include "shell/states.hpp"
#include "zeva_build_settings.hpp"

namespace zeva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the page has sent and not yet had answered: the program's end must not wait for these.
std::vector<std::future<shell::IpcAnswer>> g_pendentes;

void dizer(const std::string& linha) {
  std::fputs((linha + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The answer of a call that must answer soon.
shell::IpcAnswer chamar(shell::HeadlessRuntime& rt, const std::string& comando, Json args) {
  auto f = rt.invoke("main", comando, std::move(args));
  if (f.wait_for(30s) != std::future_status::ready) return shell::IpcAnswer::err("<no answer>");
  return f.get();
}

using Argumentos = std::map<std::string, std::string>;

// The page: starts the work asked for, says when it is under way, then plays the tray's quit on "sair".
// An error ends the program with exit code 2.
Result<void> pagina(shell::AppHandle app, shell::HeadlessRuntime& rt, Argumentos a, std::optional<cftv::LimpezaLocal>& limpeza) {
  const auto ffmpeg = platform::find_on_path("ffmpeg");
  if (!ffmpeg) return fail("no ffmpeg on PATH");
  // The files the user picks in the dialog, in order.
  auto escolhas = std::make_shared<std::deque<std::string>>();
  rt.set_file_answerer([escolhas](const shell::FileDialog&) -> std::optional<std::vector<std::string>> {
    if (escolhas->empty()) return std::nullopt;
    std::vector<std::string> uma{escolhas->front()};
    escolhas->pop_front();
    return uma;
  });
  rt.play_navigation("main", test::production_page("/"));
  auto escolher = [&](const std::string& arquivo) -> Result<void> {
    escolhas->push_back(arquivo);
    auto r = chamar(rt, "video_escolher_arquivo", Json::object());
    if (r.is_error()) return fail("pick: " + r.error);
    return {};
  };

  if (a.count("camera")) {
    limpeza.emplace(Clock::real());
    const test::Gravacao g = TRY(test::gravar_camera(app, *ffmpeg, *limpeza, a["camera"], 60s));
    dizer("gravacao " + g.pasta.string());
  }

  for (int i = 0, n = a.count("imagens") ? std::stoi(a["imagens"]) : 0; i < n; ++i)
    g_pendentes.push_back(rt.invoke("main", "plugin:image|from_path", Json{{"path", a["imagem"]}}));

  if (a.count("copia")) {
    chamar(rt, "plugin:event|listen", {{"event", "video-copia-leve-progresso"}, {"handler", 1}});
    TRY_VOID(escolher(a["copia"]));
    g_pendentes.push_back(rt.invoke("main", "video_copia_leve_gerar", {{"id", "copia-1"}, {"caminho", a["copia"]}}));
  }

  if (a.count("envio")) {
    const std::string v = a["envio"];
    const auto dois_pontos = v.find(':');
    const uint16_t porta = static_cast<uint16_t>(std::stoi(v.substr(0, dois_pontos)));
    const std::string host = "balde" + std::string(build::kUploadStorageSuffix);
    auto resolver = std::make_shared<net::testing_support::FakeResolver>();
    resolver->answer(host, {"127.0.0.1"});
    auto guarda = std::make_shared<test::LoopbackGuard>(resolver);
    guarda->allow_port(porta);
    auto rede = std::make_shared<cftv::RedeDasPartes>();
    rede->guarda = guarda;
    rede->ca_file = v.substr(dois_pontos + 1);
    app.state<cftv::AmbienteDoVideoPesado>()->rede = rede;
    const fs::path arquivo = fs::path(a["pasta"]) / "versao.mp4";
    test::write_file(arquivo, std::string(6u << 20, 'v'));
    TRY_VOID(escolher(arquivo.string()));
    const std::string url = "https://" + host + ":" + std::to_string(porta) + "/p1?X-Assinatura=teste";
    g_pendentes.push_back(rt.invoke("main", "arquivo_enviar_partes",
                                    {{"envio", "envio-1"},
                                     {"caminho", arquivo.string()},
                                     {"parteBytes", 5u << 20},
                                     {"urls", Json::array({{{"numero", 1}, {"url", url}}})}}));
  }

  if (a.count("ponte"))
    g_pendentes.push_back(
        rt.invoke("main", "zeva_local_enviar", {{"orgId", 1}, {"chatId", 2}, {"userId", "u"}, {"front", "f"}, {"texto", "olá"}}));

  // Under way once the copy's ffmpeg reports progress too.
  if (a.count("copia") && !test::wait_until([&] { return !rt.deliveries("main").empty(); }, 60s))
    return fail("the copy did not start");
  dizer("pronto");
  return {};
}

}  // namespace
}  // namespace zeva

int main(int argc, char** argv) {
  using namespace zeva;
  Argumentos a;
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    const auto igual = s.find('=');
    if (igual == std::string::npos) return 2;
    a[s.substr(0, igual)] = s.substr(igual + 1);
  }
  if (!a.count("pasta")) return 2;
  const fs::path pasta = a["pasta"];

  // As the program runs, with its home in the folder and no network but loopback.
  auto ready = std::make_shared<std::promise<shell::AppHandle>>();
  auto ready_f = ready->get_future();
  app::RunOptions opt;
  opt.args = {"/usr/bin/zeva-crm-desktop"};
  opt.paths = AppPaths::under(pasta, config::kIdentifier);
  opt.single_instance = false;
  opt.log_to_stdout = false;
  opt.updater = test::updater_sem_rede();
  opt.autostart_folder = pasta / "autostart";
  opt.exit_at_once_over_abandoned_work = true;
  auto rt = std::make_unique<shell::HeadlessRuntime>();
  shell::HeadlessRuntime* headless = rt.get();
  auto holder = std::make_shared<std::unique_ptr<shell::HeadlessRuntime>>(std::move(rt));
  opt.make_runtime = [holder]() -> std::unique_ptr<shell::WindowRuntime> { return std::move(*holder); };
  opt.on_started = [ready](const shell::AppHandle& h) { ready->set_value(h); };

  std::optional<cftv::LimpezaLocal> limpeza;
  // The page lives on its own thread, which the end of the program never waits for (it waits on its
  // standard input).
  std::thread([&limpeza, headless, a, f = std::move(ready_f)]() mutable {
    if (f.wait_for(60s) != std::future_status::ready) return;
    shell::AppHandle app;
    try {
      app = f.get();
    } catch (const std::future_error&) {
      return;  // the program ended before its setup
    }
    if (auto r = pagina(app, *headless, a, limpeza); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      app.exit(2);
      return;
    }
    app = {};
    std::string linha;
    while (std::getline(std::cin, linha))
      if (linha == "sair") headless->play_tray({"zeva-tray", shell::TrayEventKind::MenuItem, "quit"});
  }).detach();
  const int codigo = app::app_run_with(std::move(opt));
  limpeza.reset();
  return codigo;
}
