// The calendar (Calendar.sqlitedb) as the page's ItemDaAgenda records of the kind "meeting": only
// events with at least one invitee whose phone or e-mail the database holds.
#pragma once

#include <vector>

#include "celular/registros.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace zeva::celular {

inline constexpr std::string_view TEXTO_FORMATO_CALENDARIO =
    "o Calendário deste iPhone tem um formato que o zeva ainda não lê";

Result<std::vector<ItemDaAgenda>> ler_calendario(db::Database& banco);

}  // namespace zeva::celular
