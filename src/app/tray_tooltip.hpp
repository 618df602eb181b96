// The tray's tooltip as the page chooses it: a free text (set_tray_tooltip) or the unread count
// (update_tray_badge). While the softphone overlay is on with a call label, the tooltip names the call;
// when it ends, the remembered text returns.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "shell/commands.hpp"

namespace zeva::app {

inline constexpr std::string_view kRotuloDoProduto = "ZEVA CRM";

// The last text chosen through either command; none at start. A managed state of the program.
struct TextoDoTooltip {
  std::mutex mu;
  std::optional<std::string> texto;
};

// "ZEVA CRM" for 0, else "ZEVA CRM — {n} mensagens não lidas" (one plural form for every count).
std::string texto_do_badge(uint32_t count);
void guardar_texto_do_tooltip(const shell::AppHandle& app, std::string texto);
// Works out the tooltip that applies now and sets it on "zeva-tray" (absent tray: nothing happens).
void atualizar_tooltip_da_tray(const shell::AppHandle& app);

void register_tray_tooltip_commands(shell::CommandRegistry& reg);

}  // namespace zeva::app
