/*
 * Reads and removes what a phone's backup left on this computer. The inventory walks the category
 * table, opens the databases each category has and sums their row counts. The contact, SMS and
 * note lists share one path, ler_categoria_em_texto, and differ in record type, category id and
 * the reader handed to it. The agenda takes two calls: leitor_da_agenda turns the category into a
 * function pointer, which agenda_do_aparelho then needs together with that same category. Removal
 * reserves the phone first, then drops the backup's mark, then deletes the folder.
 */
#include "celular/dados_do_aparelho.hpp"

#include <cerrno>

#include "celular/agenda.hpp"
#include "celular/backups_em_andamento.hpp"
#include "celular/categorias.hpp"
#include "celular/contatos.hpp"
#include "celular/lembretes.hpp"
#include "celular/manifesto.hpp"
#include "celular/notas.hpp"
#include "celular/pastas.hpp"
#include "celular/sms.hpp"
#include "core/error.hpp"
#include "core/remove_tree.hpp"

namespace zeva::celular {

Result<std::vector<ItemDoInventario>> inventario_do_aparelho(const AppPaths& paths, std::string_view udid) {
  std::vector<ItemDoInventario> itens;
  for (const CategoriaDoBackup& categoria : categorias_do_backup()) {
    std::vector<db::Database> bancos = TRY(inventario_da_categoria(paths, udid, categoria));
    // Leaving the category out keeps "no database" apart from an item with 0, which means the
    // databases are empty or could not be counted.
    if (bancos.empty()) continue;
    ItemDoInventario item{std::string(categoria.id), 0};
    for (db::Database& banco : bancos) {
      auto n = banco.query_int(categoria.contagem);
      // Counts of 120 and 30 give 150; if the second query fails, the item still goes out with
      // 120.
      if (n) item.itens += *n;
    }
    itens.push_back(std::move(item));
  }
  return itens;
}

Result<JsonText> contatos_do_aparelho(const AppPaths& paths, std::string_view udid) {
  return ler_categoria_em_texto<Contato>(paths, udid, "contatos",
                                         [](db::Database& b, const ParaCadaRegistro<Contato>& cada) { return ler_contatos(b, cada); });
}
Result<JsonText> sms_do_aparelho(const AppPaths& paths, std::string_view udid) {
  return ler_categoria_em_texto<MensagemSms>(
      paths, udid, "sms", [](db::Database& b, const ParaCadaRegistro<MensagemSms>& cada) { return ler_sms(b, cada); });
}
Result<JsonText> notas_do_aparelho(const AppPaths& paths, std::string_view udid) {
  return ler_categoria_em_texto<Nota>(paths, udid, "notas",
                                      [](db::Database& b, const ParaCadaRegistro<Nota>& cada) { return ler_notas(b, cada); });
}

Result<LeitorDaAgenda> leitor_da_agenda(std::string_view categoria) {
  if (categoria == "lembretes") return &ler_lembretes;
  if (categoria == "calendario") return &ler_calendario;
  return fail(std::string(TEXTO_CATEGORIA_INVALIDA));
}

Result<std::vector<ItemDaAgenda>> agenda_do_aparelho(const AppPaths& paths, std::string_view udid,
                                                     std::string_view categoria, LeitorDaAgenda leitor) {
  return ler_categoria(paths, udid, categoria, leitor);
}

Result<void> apagar_dados_do_aparelho(const AppPaths& paths, std::string_view udid) {
  const std::filesystem::path pasta = TRY(pasta_do_udid(paths, udid));
  std::error_code ec;
  const bool ha_pasta = std::filesystem::exists(std::filesystem::symlink_status(pasta, ec));
  // A missing folder alone does not end the work: while backup_completo still holds, there is a
  // mark left to remove below.
  if (!ha_pasta && !backup_completo(pasta)) return {};
  // A running backup is writing this folder: removing it under the backup would leave a backup that
  // answers success with files missing. Holding the phone's reservation also keeps a new backup from
  // starting while the folder goes.
  auto reserva = BackupEmAndamento::reservar(pasta.filename().string());
  if (!reserva) return fail(std::string(TEXTO_APAGAR_DURANTE_BACKUP));
  // The marker goes first: a removal that stops half way leaves no backup behind, only files.
  TRY_VOID(desmarcar_backup(pasta));
  if (!ha_pasta) return {};
  return remove_tree(pasta);
}

}  // namespace zeva::celular
