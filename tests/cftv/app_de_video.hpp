// The application of the heavy-video tests: the five heavy-video commands through the real command
// path (the page being the headless runtime), a scripted file dialog in place of the shell's, the
// test's own encoder choice, ffmpeg and part-upload network, and the progress events as the page
// receives them.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_de_cameras.hpp"
#include "app_de_teste.hpp"
#include "cftv/cftv_commands.hpp"
#include "cftv/video_pesado_commands.hpp"
#include "shell/states.hpp"

namespace zeva::cftv::teste {

inline constexpr shell::CommandSpec kComandosDeVideo[] = {
    {"video_escolher_arquivo", shell::CommandKind::Async}, {"video_medir", shell::CommandKind::Async},
    {"video_copia_leve_gerar", shell::CommandKind::Async}, {"video_pesado_encerrar", shell::CommandKind::Sync},
    {"arquivo_enviar_partes", shell::CommandKind::Async},
};

// Answers the dialog's requests in order, as a user would; records each request.
class EscolhaRoteirizada final : public EscolhaDeArquivos {
 public:
  void responder(Result<std::vector<std::filesystem::path>> resposta) {
    std::lock_guard lk(mu_);
    respostas_.push_back(std::move(resposta));
  }
  Result<std::vector<std::filesystem::path>> escolher(const shell::Window& dono, const PedidoDeArquivos& p) override {
    std::lock_guard lk(mu_);
    pedidos_.push_back(dono.label() + ": " + p.titulo + (p.varios ? " (vários)" : ""));
    if (respostas_.empty()) return std::vector<std::filesystem::path>{};
    auto r = std::move(respostas_.front());
    respostas_.pop_front();
    return r;
  }
  std::vector<std::string> pedidos() const {
    std::lock_guard lk(mu_);
    return pedidos_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Result<std::vector<std::filesystem::path>>> respostas_;
  std::vector<std::string> pedidos_;
};

class AppDeVideo {
 public:
  // `ffmpeg`: the executable the commands find (none: a path that does not exist).
  explicit AppDeVideo(std::optional<std::filesystem::path> ffmpeg, std::shared_ptr<RedeDasPartes> rede = nullptr) {
    auto cftv = std::make_shared<AmbienteDoCftv>();
    cftv->ffmpeg = ffmpeg_em(ffmpeg.value_or("/nao/ha/ffmpeg"));
    ambiente_->escolha = escolha_;
    ambiente_->codificador = std::make_shared<CodificadorEscolhido>();
    ambiente_->rede = std::move(rede);
    app_.emplace(
        kComandosDeVideo, register_video_pesado_commands,
        [&](shell::AppBuilder& b) {
          b.manage(estado_);
          b.manage(cftv);
          b.manage(ambiente_);
        },
        std::vector<std::string>{"video-copia-leve-progresso"});
  }

  shell::IpcAnswer chamar(const std::string& comando, Json args = Json::object()) { return app_->chamar(comando, std::move(args)); }

  // The user picks this file in the dialog.
  shell::IpcAnswer escolher(const std::filesystem::path& p) {
    escolha_->responder(std::vector<std::filesystem::path>{p});
    return chamar("video_escolher_arquivo");
  }

  std::vector<Json> progresso() const { return app_->eventos("video-copia-leve-progresso"); }

  shell::EstadoDoVideoPesado& estado() { return *estado_; }
  EscolhaRoteirizada& escolha() { return *escolha_; }
  AmbienteDoVideoPesado& ambiente() { return *ambiente_; }
  const std::filesystem::path& pasta() const { return app_->pasta(); }
  std::filesystem::path pasta_das_copias() const { return app_->handle().paths().local / "copia-leve"; }
  AppDeTeste& app() { return *app_; }

 private:
  std::shared_ptr<shell::EstadoDoVideoPesado> estado_ = std::make_shared<shell::EstadoDoVideoPesado>();
  std::shared_ptr<EscolhaRoteirizada> escolha_ = std::make_shared<EscolhaRoteirizada>();
  std::shared_ptr<AmbienteDoVideoPesado> ambiente_ = std::make_shared<AmbienteDoVideoPesado>();
  std::optional<AppDeTeste> app_;
};

}  // namespace zeva::cftv::teste
