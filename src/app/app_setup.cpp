#include "app/app_setup.hpp"

#include <algorithm>

#include "app/abertura.hpp"
#include "app/sem_conexao.hpp"
#include "app/tray.hpp"
#include "app/updater_tasks.hpp"
#include "celular/pastas.hpp"
#include "cftv/ffmpeg_sob_demanda.hpp"
#include "cftv/governador.hpp"
#include "core/log.hpp"
#include "shell/modules/store.hpp"

namespace zeva::app {

bool tem_argumento_minimized(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--minimized") != args.end();
}

bool consumir_reabrir_na_bandeja(const shell::AppHandle& app) {
  auto store = app.store(kSettingsFile);
  if (!store) return false;
  auto v = (*store)->get(std::string(kReabrirNaBandeja));
  if (!v || !v->is_boolean() || !v->get<bool>()) return false;
  (*store)->remove(std::string(kReabrirNaBandeja));
  (void)(*store)->save();
  return true;
}

void marcar_reabrir_na_bandeja(const shell::AppHandle& app) {
  auto store = app.store(kSettingsFile);
  if (!store) return;
  (*store)->set(std::string(kReabrirNaBandeja), true);
  (void)(*store)->save();
}

Result<void> abrir_frontend(const shell::AppHandle& app, const shell::Window& main, const std::string& url) {
  auto destino = net::Url::parse(url);
  if (!destino) return main.navigate(url);  // the configuration only keeps addresses that parse
  // The offline page counts as the first page shown: the window appears once it is drawn.
  return sem_conexao_instalar(app, main.label(), *destino,
                              [](const shell::AppHandle& a) { mostrar_janela_principal(a, "sem_conexao"); });
}

Result<void> app_setup(const shell::AppHandle& app, bool ends_after_setup) {
  // 1. The tray; its failure ends start-up.
  TRY_VOID(criar_tray(app));

  // 2. Phone data of an earlier run is set aside and deleted on a thread of its own.
  celular::apagar_dados_do_celular(app.paths());
  cftv::carregar_monitor_json(app);  // 3.
  cftv::configurar_pasta_do_ffmpeg(app);  // 4. The ffmpeg folder.

  // 5. Hidden start: the one-shot key is consumed on every start, also when "--minimized" was given.
  const bool por_argumento = tem_argumento_minimized(app.args());
  const bool pela_chave = consumir_reabrir_na_bandeja(app);
  const bool iniciar_oculto = por_argumento || pela_chave;

  // 6.
  if (iniciar_oculto) {
    if (auto main = app.window("main")) (void)main->hide();
  }

  // 7. First reveal.
  abertura_iniciar(app, iniciar_oculto);

  // 8. The frontend.
  if (auto main = app.window("main")) {
    const auto& dist = app.config().frontend_dist;
    if (dist.is_url) {
      TRY_VOID(abrir_frontend(app, *main, dist.text));
    } else {
      log(Level::Error, "zeva_crm_lib", "[ZEVA Desktop] frontendDist/devUrl não é URL — nada a abrir");
    }
  }

  // 9. The silent update check; setup does not wait for it.
  if (!ends_after_setup) app.runtime().spawn([app, iniciar_oculto] { auto_update_na_partida(app, iniciar_oculto); });

  // 10.
  log(Level::Info, "zeva_crm_lib", "[ZEVA Desktop] Application started");
  return {};
}

}  // namespace zeva::app
