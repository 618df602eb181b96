/*
 * Connects the page's command names to the functions that do the phone work. A handler reads its
 * arguments first, copies what the work needs into a lambda and hands that to the blocking pool,
 * mostly through one shared helper that also turns the typed result into the page's answer. The
 * watch command goes to the pool by itself, because the function it installs must go on sending
 * events after the command has answered.
 */
#include "celular/register_celular_commands.hpp"

#include "celular/albuns.hpp"
#include "celular/arquivos_do_telefone.hpp"
#include "celular/backup_do_whatsapp.hpp"
#include "celular/dados_do_aparelho.hpp"
#include "celular/extras_do_whatsapp.hpp"
#include "celular/paginas_do_whatsapp.hpp"
#include "celular/presenca.hpp"
#include "core/record.hpp"

namespace zeva::celular {

namespace {

// Runs `trabalho` (returning Result<T>) on the blocking pool and shapes its value for the page: a
// record or a list as its JSON text (written on the blocking pool too, never built as a tree), a
// text already written as it is, bytes as a raw answer. A body that throws is the runtime's text.
template <class F>
shell::CommandResult no_pool(const shell::CommandCall& c, F&& trabalho) {
  // The job is moved into the pool's lambda, which thus owns whatever the job captured. `mutable`
  // is needed to call a job whose own call operator is not const.
  auto r = c.app().runtime().run_blocking([trabalho = std::forward<F>(trabalho)]() mutable {
    auto valor = trabalho();
    using T = typename decltype(valor)::value_type;
    // These types pass through as they are: they carry no record to write, and the outer code
    // chooses their shape. Any other type must have a JSON form, so a new record needs its field
    // table before a command can return it.
    if constexpr (std::is_void_v<T> || std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::string> ||
                  std::is_same_v<T, JsonText>) {
      return valor;
    } else {
      // Both returns name Result<JsonText> because a lambda with a deduced return type needs the
      // same type in each.
      if (!valor) return Result<JsonText>(fail(std::move(valor).error()));
      return Result<JsonText>(json_text(*valor));
    }
  });
  // Two results are nested here: the outer one fails when the pool could not finish the job, the
  // inner one when the job itself answered an error. Both reach the page as the command's error.
  if (!r) return fail(std::move(r).error());
  auto valor = std::move(r).value();
  if (!valor) return fail(std::move(valor).error());
  using T = typename decltype(valor)::value_type;
  if constexpr (std::is_void_v<T>) {
    // A job without a value still answers, with JSON null.
    return nullptr;
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return shell::RawBytes{std::move(valor).value()};
  } else if constexpr (std::is_same_v<T, std::string>) {
    // A plain text becomes a JSON string, with quotes and escapes. JsonText, below, is already
    // JSON and must not go this way, or the page would get a text holding JSON instead of an
    // object.
    return Json(std::move(valor).value());
  } else {
    return std::move(valor).value();  // JsonText
  }
}

}  // namespace

// The handlers capture nothing, so they take the app, its paths and its clock from the call at
// hand. Arguments are read one after another before the pool is used; the first one that fails
// ends the command with its error, and no work is started.
void register_celular_commands(shell::CommandRegistry& reg) {
  // ---- Presence and watch
  reg.add("celular_estado", [](shell::CommandCall& c) -> shell::CommandResult {
    return no_pool(c, [] { return estado_do_celular(); });
  });
  reg.add("celular_vigiar", [](shell::CommandCall& c) -> shell::CommandResult {
    auto app = c.app();
    // Opening the device service can block, so even starting the watch goes through the pool. The
    // job ends once the watch's thread has been started, not when the watch ends.
    auto r = app.runtime().run_blocking([app] {
      // The inner lambda holds its own `app`, because the watch's thread calls it long after this
      // command's frame is gone. It runs on that thread, not on the one that handled the command.
      return vigiar_celular([app](const EventoDoAparelho& e) { app.emit(EVENTO_DO_APARELHO, to_json(e)); });
    });
    if (!r) return fail(std::move(r).error());
    // The answer is a plain boolean: true also when a watch was already there, false when none
    // could be started.
    return *r;
  });

  // ---- Backup
  reg.add("celular_backup_whatsapp", [](shell::CommandCall& c) -> shell::CommandResult {
    auto canal = TRY(c.channel("canal"));
    auto contatos = TRY(c.args().opt_bool("contatos"));
    auto extras = TRY(c.args().opt_text_list("extras"));
    PedidoDeBackup pedido;
    pedido.canal = [canal](const std::string& texto) {
      // A message that does not parse as JSON is dropped, and the outcome of the send is ignored,
      // so trouble in reporting progress does not come back to the backup as an error.
      if (auto j = json_parse(texto)) (void)canal.send(std::move(j).value());
    };
    // Left out, `contatos` counts as false and `extras` as an empty list, so the request has a
    // definite value for both.
    pedido.contatos = contatos.value_or(false);
    pedido.extras = extras.value_or(std::vector<std::string>{});
    pedido.relogio = c.app().runtime().clock_ptr();
    const AppPaths paths = c.app().paths();
    return no_pool(c, [paths, pedido = std::move(pedido)] { return backup_whatsapp(paths, pedido); });
  });

  // ---- WhatsApp
  reg.add("celular_whatsapp_resumo", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    return no_pool(c, [paths = c.app().paths(), udid] { return resumo_do_whatsapp(paths, udid); });
  });
  reg.add("celular_whatsapp_linhas", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    auto qual = TRY(c.args().text("qual"));
    auto depois_de = TRY(c.args().i64("depoisDe"));
    // The page's number goes through limite_efetivo before the job is made; the reader sees only
    // the resulting limit.
    auto limite = limite_efetivo(TRY(c.args().u32("limite")));
    return no_pool(c, [paths = c.app().paths(), udid, qual, depois_de, limite] {
      return pagina_do_whatsapp(paths, udid, qual, depois_de, limite);
    });
  });
  reg.add("celular_whatsapp_lids", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    auto qual = TRY(c.args().text("qual"));
    return no_pool(c, [paths = c.app().paths(), udid, qual] { return lids_do_whatsapp(paths, udid, qual); });
  });
  reg.add("celular_whatsapp_fotos", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    auto qual = TRY(c.args().text("qual"));
    return no_pool(c, [paths = c.app().paths(), udid, qual] { return fotos_do_whatsapp(paths, udid, qual); });
  });
  reg.add("celular_whatsapp_ligacoes", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    auto qual = TRY(c.args().text("qual"));
    return no_pool(c, [paths = c.app().paths(), udid, qual] { return ligacoes_do_whatsapp(paths, udid, qual); });
  });
  reg.add("celular_whatsapp_midia", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    auto qual = TRY(c.args().text("qual"));
    auto id = TRY(c.args().text("id"));
    return no_pool(c, [paths = c.app().paths(), udid, qual, id] { return midia_do_whatsapp(paths, udid, qual, id); });
  });
  reg.add("celular_whatsapp_foto", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    auto qual = TRY(c.args().text("qual"));
    auto caminho = TRY(c.args().text("caminho"));
    return no_pool(c, [paths = c.app().paths(), udid, qual, caminho] {
      return foto_do_whatsapp(paths, udid, qual, caminho);
    });
  });
  reg.add("celular_whatsapp_apagar", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    return no_pool(c, [paths = c.app().paths(), udid] { return apagar_dados_do_aparelho(paths, udid); });
  });

  // ---- Categories
  reg.add("celular_inventario", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    return no_pool(c, [paths = c.app().paths(), udid] { return inventario_do_aparelho(paths, udid); });
  });
  reg.add("celular_contatos", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    return no_pool(c, [paths = c.app().paths(), udid] { return contatos_do_aparelho(paths, udid); });
  });
  reg.add("celular_sms", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    return no_pool(c, [paths = c.app().paths(), udid] { return sms_do_aparelho(paths, udid); });
  });
  reg.add("celular_notas", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    return no_pool(c, [paths = c.app().paths(), udid] { return notas_do_aparelho(paths, udid); });
  });
  reg.add("celular_agenda", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    auto categoria = TRY(c.args().text("categoria"));
    // The reader is chosen before the pool is used, so a category that leitor_da_agenda refuses
    // ends the command at once. The category still goes along with the reader.
    auto leitor = TRY(leitor_da_agenda(categoria));
    return no_pool(c, [paths = c.app().paths(), udid, categoria, leitor] {
      return agenda_do_aparelho(paths, udid, categoria, leitor);
    });
  });

  // ---- Phone files and photo albums
  reg.add("celular_albuns", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    return no_pool(c, [paths = c.app().paths(), udid] { return albuns_do_aparelho(paths, udid); });
  });
  reg.add("celular_fotos_do_album", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    auto album = TRY(c.args().text("album"));
    return no_pool(c, [paths = c.app().paths(), udid, album] { return fotos_do_album(paths, udid, album); });
  });
  reg.add("celular_foto_do_album", [](shell::CommandCall& c) -> shell::CommandResult {
    auto udid = TRY(c.args().text("udid"));
    auto caminho = TRY(c.args().text("caminho"));
    // Unlike its neighbours, this job takes no app paths: the udid and the photo's path are all it
    // is given.
    return no_pool(c, [udid, caminho] { return foto_do_album(udid, caminho); });
  });
}

}  // namespace zeva::celular
