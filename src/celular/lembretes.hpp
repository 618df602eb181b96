// One reminders store (Data-*.sqlite) as the page's ItemDaAgenda records of the kind "task": only
// reminders whose title or notes mention a phone number or an e-mail address.
#pragma once

#include <vector>

#include "celular/registros.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace zeva::celular {

inline constexpr std::string_view TEXTO_FORMATO_LEMBRETES =
    "os Lembretes deste iPhone têm um formato que o zeva ainda não lê";

Result<std::vector<ItemDaAgenda>> ler_lembretes(db::Database& banco);

}  // namespace zeva::celular
