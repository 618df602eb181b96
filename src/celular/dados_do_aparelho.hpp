// The phone's own data kept by a backup (contacts, calendar, SMS, notes, reminders): how many items
// each category holds, the lists of one category, and the removal of everything kept for a phone.
#pragma once

#include <string_view>
#include <vector>

#include "celular/registros.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace zeva::celular {

// One item per category that has a database, in table order; a database whose count fails adds 0.
Result<std::vector<ItemDoInventario>> inventario_do_aparelho(const AppPaths& paths, std::string_view udid);

// The lists of contacts, SMS and notes as their answers' text: each record is written into the text
// as it is read, so that a list of a million records never exists as records or as a tree.
Result<JsonText> contatos_do_aparelho(const AppPaths& paths, std::string_view udid);
Result<JsonText> sms_do_aparelho(const AppPaths& paths, std::string_view udid);
Result<JsonText> notas_do_aparelho(const AppPaths& paths, std::string_view udid);

// The reader of celular_agenda's `categoria`, chosen before any work: "lembretes" or "calendario"
// exactly, else "categoria inválida".
using LeitorDaAgenda = Result<std::vector<ItemDaAgenda>> (*)(db::Database&);
Result<LeitorDaAgenda> leitor_da_agenda(std::string_view categoria);
Result<std::vector<ItemDaAgenda>> agenda_do_aparelho(const AppPaths& paths, std::string_view udid,
                                                     std::string_view categoria, LeitorDaAgenda leitor);

// Removes the phone's folder (backup and photo copy); nothing there is not an error. Refused while a
// backup of the phone runs.
Result<void> apagar_dados_do_aparelho(const AppPaths& paths, std::string_view udid);

}  // namespace zeva::celular
