// The call history of one WhatsApp app (CallHistory.sqlite) as the page's LigacaoDoWhatsapp records:
// one-to-one calls only, with the other party's phone, time, duration, direction and outcome.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "celular/registros.hpp"
#include "celular/whatsapp.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace zeva::celular {

inline constexpr std::string_view TEXTO_FORMATO_LIGACOES =
    "as ligações deste WhatsApp têm um formato que o zeva ainda não lê";

// In increasing event row number. `dono` is the owner's JID (dono_do_whatsapp), whose phone is never
// counted as the other party.
Result<std::vector<LigacaoDoWhatsapp>> ler_ligacoes_whatsapp(db::Database& banco, const MapaDeLids& lids,
                                                             const std::optional<std::string>& dono);

}  // namespace zeva::celular
