/*
 * Ties the page's command names to the code that runs them. A fixed table gives each name its
 * kind; make_command_registry builds a registry over that table and passes it to the subsystems'
 * register functions, which put the bodies in. After that, invoke_dispatch hands each incoming
 * call to the registry. A command needs both a row in the table and a body registered under the
 * same name before it can answer.
 */
#include "app/invoke_dispatch.hpp"

#include "app/commands.hpp"
#include "app/net_commands.hpp"
#include "app/softfone.hpp"
#include "app/tray_tooltip.hpp"
#include "celular/register_celular_commands.hpp"
#include "cftv/register_cftv_commands.hpp"
#include "print/register_print_commands.hpp"
#include "local_bridge/register_local_bridge_commands.hpp"
#include "scraper/register_scraper_commands.hpp"

namespace zeva::app {
namespace {

using shell::CommandKind;
// A body marked S holds the UI thread for as long as it runs, so a command that waits on the
// network, such as poll_desktop_auth, is marked A.
constexpr auto S = CommandKind::Sync;
// Being a task is not a licence to block: poll_desktop_auth still moves its HTTP wait to the
// blocking pool.
constexpr auto A = CommandKind::Async;

// Names compared exactly and in full (case-sensitive).
constexpr shell::CommandSpec kTable[] = {
    // Application shell
    {"get_app_version", S}, {"get_platform_info", S}, {"set_tray_tooltip", A}, {"update_tray_badge", A},
    {"poll_desktop_auth", A}, {"softfone_sobrepor", S},
    // Phone data
    {"celular_estado", A}, {"celular_vigiar", A}, {"celular_inventario", A}, {"celular_backup_whatsapp", A},
    {"celular_whatsapp_resumo", A}, {"celular_whatsapp_linhas", A}, {"celular_whatsapp_lids", A},
    {"celular_whatsapp_fotos", A}, {"celular_whatsapp_ligacoes", A}, {"celular_whatsapp_midia", A},
    {"celular_whatsapp_foto", A}, {"celular_whatsapp_apagar", A}, {"celular_contatos", A}, {"celular_sms", A},
    {"celular_notas", A}, {"celular_agenda", A}, {"celular_albuns", A}, {"celular_fotos_do_album", A},
    {"celular_foto_do_album", A},
    // Cameras, video and governor
    {"cftv_pc_preparar_gravador", A}, {"cftv_pc_gravar", S}, {"cftv_pc_gravar_nuvem", S}, {"cftv_pc_hls", S},
    {"cftv_pc_ao_vivo", S}, {"cftv_pc_parar", S}, {"cftv_pc_identidade", S}, {"cftv_pc_descartar_gravacao", S},
    {"cftv_pc_subir", A}, {"cftv_pc_subir_gravacao", A}, {"cftv_pc_ouvir_movimento", S},
    {"cftv_pc_parar_movimento", S}, {"cftv_lan_diagnose", A}, {"video_escolher_arquivo", A}, {"video_medir", A},
    {"video_copia_leve_preparar", A}, {"video_copia_leve_gerar", A}, {"video_pesado_encerrar", S},
    {"arquivo_enviar_partes", A}, {"monitor_assinar", S}, {"monitor_cancelar", S}, {"monitor_governador", S},
    {"monitor_prioridade", S},
    // Printing, job-site windows and local bridge
    {"list_printers", A}, {"list_printers_detailed", A}, {"print_document", A}, {"print_html_to_printer", A},
    {"print_pdf_to_printer", A}, {"open_scraper_window", A}, {"navigate_scraper_window", A},
    {"close_scraper_window", A}, {"evaluate_in_scraper_window", A}, {"inject_scraper_preload", A},
    {"list_scraper_windows", S}, {"fetch_url_via_residential", A}, {"zeva_local_saude", A}, {"zeva_local_pane", A},
    {"zeva_local_enviar", A},
};

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole
// process and callers may keep it.
std::span<const shell::CommandSpec> command_table() { return kTable; }

// Every call builds a separate registry. The table goes in at construction, and the register
// functions then fill that same object by reference.
std::shared_ptr<shell::CommandRegistry> make_command_registry() {
  auto reg = std::make_shared<shell::CommandRegistry>(command_table());
  register_app_commands(*reg);
  register_tray_tooltip_commands(*reg);  // set_tray_tooltip, update_tray_badge
  register_softfone_commands(*reg);      // softfone_sobrepor
  register_net_commands(*reg);  // poll_desktop_auth
  scraper::register_scraper_commands(*reg);  // the job-board windows, fetch_url_via_residential
  print::register_print_commands(*reg);
  local_bridge::register_local_bridge_commands(*reg);  // zeva_local_saude, zeva_local_pane, zeva_local_enviar
  cftv::register_cftv_commands(*reg);  // monitor_*, cftv_*, video_*, arquivo_enviar_partes
  celular::register_celular_commands(*reg);  // the nineteen celular_ commands
  // Each further subsystem adds its bodies here as it lands.
  return reg;
}

// True means the call was taken, not that it finished: an async command may still be running when
// this returns.
bool invoke_dispatch(const shell::CommandRegistry& reg, const shell::AppHandle& app, shell::IncomingCall& call) {
  return reg.dispatch(app, call);
}

}  // namespace zeva::app
