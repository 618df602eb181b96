// The application of the camera tests: the headless runtime acting as the page at the production
// origin, the camera commands registered, an isolated application folder, and the states the
// commands use (EstadoCftv and, when given, the test's own ffmpeg).
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "cftv/cftv_commands.hpp"
#include "cftv/processos_das_cameras.hpp"
#include "shell/headless/headless_runtime.hpp"
#include "shell/modules/event.hpp"
#include "shell/states.hpp"
#include "support/test_support.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::cftv::teste {

inline constexpr shell::CommandSpec kComandosDeCamera[] = {
    {"cftv_pc_preparar_gravador", shell::CommandKind::Async},
    {"video_copia_leve_preparar", shell::CommandKind::Async},
    {"cftv_pc_ao_vivo", shell::CommandKind::Sync},
    {"cftv_pc_parar", shell::CommandKind::Sync},
    {"video_escolher_arquivo", shell::CommandKind::Async},
    {"video_medir", shell::CommandKind::Async},
    {"video_copia_leve_gerar", shell::CommandKind::Async},
    {"video_pesado_encerrar", shell::CommandKind::Sync},
    {"arquivo_enviar_partes", shell::CommandKind::Async},
    {"cftv_pc_gravar", shell::CommandKind::Sync},
    {"cftv_pc_gravar_nuvem", shell::CommandKind::Sync},
    {"cftv_pc_hls", shell::CommandKind::Sync},
    {"cftv_pc_identidade", shell::CommandKind::Sync},
    {"cftv_pc_descartar_gravacao", shell::CommandKind::Sync},
    {"cftv_pc_subir", shell::CommandKind::Async},
    {"cftv_pc_subir_gravacao", shell::CommandKind::Async},
};

class AppDeCameras {
 public:
  // `ambiente` gives the rest of the test's own parts (housekeeping, identity, upload network).
  explicit AppDeCameras(std::shared_ptr<FfmpegSobDemanda> ffmpeg, AmbienteDoCftv ambiente_do_teste = {}) {
    auto registry = std::make_shared<shell::CommandRegistry>(kComandosDeCamera);
    register_cameras_commands(*registry);
    auto ambiente = std::make_shared<AmbienteDoCftv>(std::move(ambiente_do_teste));
    ambiente->ffmpeg = std::move(ffmpeg);
    shell::AppBuilder b;
    b.module(std::make_shared<shell::EventModule>());
    b.manage(estado_);
    b.manage(std::make_shared<shell::EstadoMonitor>());  // the governor stays off
    b.manage(ambiente);
    b.invoke_handler([registry](const shell::AppHandle& app, shell::IncomingCall& call) { return registry->dispatch(app, call); });
    b.paths(AppPaths::under(dir_.path(), config::kIdentifier));
    auto rt = std::make_unique<shell::HeadlessRuntime>();
    rt_ = rt.get();
    auto app = b.build(config::build_app_context({}), std::move(rt));
    if (!app) {
      ADD_FAILURE() << app.error();
      return;
    }
    app_.emplace(std::move(app).value());
    loop_ = std::thread([this] { (void)app_->run(); });
    EXPECT_TRUE(rt_->wait_started());
    rt_->play_navigation("main", std::string(build::kProductionOrigin) + "/cameras");
  }

  ~AppDeCameras() {
    encerrar_todos_os_processos(*estado_);
    if (loop_.joinable()) {
      app_->handle().exit(0);
      loop_.join();
    }
  }

  shell::IpcAnswer chamar(const std::string& comando, Json args = Json::object()) {
    auto f = rt_->invoke("main", comando, std::move(args));
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return shell::IpcAnswer::err("<no answer>");
    return f.get();
  }
  void ouvir(const std::string& evento, int handler) {
    auto r = chamar("plugin:event|listen", {{"event", evento}, {"handler", handler}});
    EXPECT_FALSE(r.is_error()) << r.error;
  }

  // Every raw message of a channel so far, in order.
  std::vector<Bytes> mensagens(uint32_t canal) const {
    std::vector<Bytes> out;
    for (const auto& d : rt_->deliveries("main"))
      if (auto m = std::get_if<shell::ChannelMessage>(&d); m && m->channel == canal && m->is_raw) out.push_back(m->raw);
    return out;
  }
  std::string bytes(uint32_t canal) const {
    std::string out;
    for (const auto& m : mensagens(canal)) out.append(m.begin(), m.end());
    return out;
  }
  // Whether the page was told that the channel ended, and whether anything came after that.
  bool terminou(uint32_t canal, bool* algo_depois = nullptr) const {
    bool fim = false;
    for (const auto& d : rt_->deliveries("main")) {
      if (auto e = std::get_if<shell::ChannelEnd>(&d); e && e->channel == canal) fim = true;
      else if (auto m = std::get_if<shell::ChannelMessage>(&d); m && m->channel == canal && fim && algo_depois)
        *algo_depois = true;
    }
    return fim;
  }
  std::vector<Json> eventos(std::string_view nome) const {
    std::vector<Json> out;
    for (const auto& d : rt_->deliveries("main"))
      if (auto e = std::get_if<shell::EventMessage>(&d); e && e->event == nome) out.push_back(e->payload);
    return out;
  }

  shell::EstadoCftv& estado() { return *estado_; }
  shell::AppHandle handle() const { return app_->handle(); }
  const AppPaths& paths() const { return app_->handle().paths(); }

 private:
  test::TempDir dir_;
  std::shared_ptr<shell::EstadoCftv> estado_ = std::make_shared<shell::EstadoCftv>();
  shell::HeadlessRuntime* rt_ = nullptr;
  std::optional<shell::App> app_;
  std::thread loop_;
};

// An ffmpeg source that always answers this path (no digest check): the fake ffmpeg in command tests.
inline std::shared_ptr<FfmpegSobDemanda> ffmpeg_em(const std::filesystem::path& caminho) {
  auto f = std::make_shared<FfmpegSobDemanda>(PacoteDoFfmpeg{"teste", "", "", caminho.string()}, RedeDoDownload{}, std::nullopt);
  return f;
}

}  // namespace zeva::cftv::teste
