// Beside the message pages: the contacts' profile pictures kept in the backup (one per phone), the
// LID table, the call history of one app, and each app's owner and counts.
#pragma once

#include <string_view>
#include <vector>

#include "celular/registros.hpp"
#include "celular/whatsapp.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace zeva::celular {

// One picture per phone of at least 8 digits, the latest by ZREQUESTDATE (null counting as 0; a tie
// keeps the row read first), only where the thumbnail or the picture is in the backup. A message
// database without the picture table (or its ZJID or ZPATH column) has no pictures.
Result<std::vector<FotoDePerfil>> fotos_de_perfil(db::Database& chat, const MapaDoApp& mapa, const MapaDeLids& lids);
Result<std::vector<FotoDePerfil>> fotos_do_whatsapp(const AppPaths& paths, std::string_view udid, std::string_view qual);

Result<std::vector<LidTelefone>> lids_do_whatsapp(const AppPaths& paths, std::string_view udid, std::string_view qual);

// No CallHistory.sqlite: an empty list.
Result<std::vector<LigacaoDoWhatsapp>> ligacoes_do_whatsapp(const AppPaths& paths, std::string_view udid,
                                                            std::string_view qual);

// "business" then "pessoal", each only when its map and message database open. A message database
// without the media table counts no media on the phone.
Result<std::vector<ResumoDoWhatsapp>> resumo_do_whatsapp(const AppPaths& paths, std::string_view udid);

}  // namespace zeva::celular
