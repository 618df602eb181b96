// The Notes database (NoteStore.sqlite) as the page's Nota records: only notes whose text mentions a
// phone number or an e-mail address; password-protected, deleted and type-1-folder notes left out.
#pragma once

#include <vector>

#include "celular/registros.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace zeva::celular {

inline constexpr std::string_view TEXTO_FORMATO_NOTAS = "as Notas deste iPhone têm um formato que o zeva ainda não lê";

Result<std::vector<Nota>> ler_notas(db::Database& banco);
// The same, each record handed to `cada` as it is read. A failure comes before any record.
Result<void> ler_notas(db::Database& banco, const ParaCadaRegistro<Nota>& cada);

}  // namespace zeva::celular
