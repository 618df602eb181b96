/*
 * Decides which text the tray icon shows and sets it. Both commands first store their text in
 * TextoDoTooltip and then call atualizar_tooltip_da_tray, which works out the text from the shared
 * states each time. A call label wins over the stored text, so a text set during a call is kept
 * but not seen until the call ends.
 */
#include "app/tray_tooltip.hpp"

#include <fmt/format.h>

#include "app/softfone.hpp"
#include "app/tray.hpp"
#include "core/log.hpp"
#include "shell/app_core.hpp"

namespace zeva::app {

std::string texto_do_badge(uint32_t count) {
  if (count == 0) return std::string(kRotuloDoProduto);
  return fmt::format("{} — {} mensagens não lidas", kRotuloDoProduto, count);
}

// Only stores the text; the tray changes when atualizar_tooltip_da_tray runs next. Without the
// managed state the text is dropped.
void guardar_texto_do_tooltip(const shell::AppHandle& app, std::string texto) {
  auto st = app.try_state<TextoDoTooltip>();
  if (!st) return;
  std::lock_guard lk(st->mu);
  st->texto = std::move(texto);
}

void atualizar_tooltip_da_tray(const shell::AppHandle& app) {
  // The overlay's lock is released before the text's lock is taken: never both at once.
  std::optional<std::string> chamada = rotulo_da_chamada_ativa(app);
  std::string texto;
  if (chamada) {
    texto = fmt::format("{} — chamada: {}", kRotuloDoProduto, *chamada);
  } else if (auto st = app.try_state<TextoDoTooltip>()) {
    std::lock_guard lk(st->mu);
    // Nothing is stored until one of the commands has run, and the product's name stands in.
    texto = st->texto.value_or(std::string(kRotuloDoProduto));
  } else {
    texto = std::string(kRotuloDoProduto);
  }
  // Only a tray that exists gets the text; an absent one is no error.
  bool existe = false;
  {
    auto core = app.core();
    // Held for the lookup only and released before the tray is called below.
    std::lock_guard lk(core->tray_mu);
    existe = core->tray_handlers.count(std::string(kTrayId)) > 0;
  }
  if (!existe) return;
  if (auto r = app.tray_set_tooltip(std::string(kTrayId), texto); !r)
    logf(Level::Error, "zeva_crm_lib::commands", "[ZEVA Tray] set_tooltip falhou: {}", r.error());
}

void register_tray_tooltip_commands(shell::CommandRegistry& reg) {
  reg.add("set_tray_tooltip", [](shell::CommandCall& c) -> shell::CommandResult {
    std::string text = TRY(c.args().text("text"));
    guardar_texto_do_tooltip(c.app(), std::move(text));
    atualizar_tooltip_da_tray(c.app());
    return Json(nullptr);
  });
  reg.add("update_tray_badge", [](shell::CommandCall& c) -> shell::CommandResult {
    uint32_t count = TRY(c.args().u32("count"));
    guardar_texto_do_tooltip(c.app(), texto_do_badge(count));
    atualizar_tooltip_da_tray(c.app());
    return Json(nullptr);
  });
}

}  // namespace zeva::app
