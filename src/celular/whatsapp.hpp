// What one WhatsApp app stored in a phone's local backup: its file map from Manifest.db, the local
// file of any app path, the message database, media and profile pictures, the account owner, the
// LID-to-phone table, phone numbers from JIDs, and file digests. Everything here only reads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "celular/manifesto.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace zeva::celular {

inline constexpr std::string_view TEXTO_APP_INVALIDO = "app inválido";
inline constexpr std::string_view TEXTO_SEM_CHAT_STORAGE = "Sem o banco do WhatsApp neste app.";

// The backup domain of the app group of `qual` ("business" or "pessoal", exact), or nothing.
std::optional<std::string_view> dominio_do_whatsapp(std::string_view qual);

// The file map of one app of one phone.
struct MapaDoApp {
  std::filesystem::path pasta;                              // the phone's backup folder
  std::shared_ptr<const ArquivosDoDominio> arquivos;        // relativePath -> fileID (flags 1 rows)
};

// Errors in the order tested: "app inválido", the phone-data root's text, "aparelho inválido", then
// SQLite's text when Manifest.db cannot be opened or queried. The map is the one kept for the
// index's current state (read from Manifest.db only when that state is new).
Result<MapaDoApp> mapa_do_app_whatsapp(const AppPaths& paths, std::string_view udid, std::string_view qual);
// The same on a known backup folder.
Result<MapaDoApp> mapa_do_app_whatsapp_na_pasta(const std::filesystem::path& pasta, std::string_view qual);
// Reads the maps of both apps of a finished backup into what is kept, so that the first command
// after the backup finds them as the next ones do (a heavy phone's index takes a good part of a
// second to read). A map that cannot be read is left for the commands to meet.
void guardar_mapas_do_whatsapp(const std::filesystem::path& pasta);

// The local file of an app path (exact key), present only when the file exists with a size other
// than 0 (a file the phone did not send is left empty in the backup).
std::optional<std::filesystem::path> arquivo_do_app(const MapaDoApp& mapa, std::string_view caminho);

// ChatStorage.sqlite opened read-only; "Sem o banco do WhatsApp neste app." when absent.
Result<db::Database> abrir_chat_storage(const MapaDoApp& mapa);

// "Message/" + the media path without its leading '/' characters.
std::optional<std::filesystem::path> caminho_da_midia(const MapaDoApp& mapa, std::string_view caminho);
// A profile picture: only paths beginning "Media/Profile/" without "..", tried with ".thumb" then
// ".jpg" (never bare).
std::optional<std::filesystem::path> caminho_da_miniatura(const MapaDoApp& mapa, std::string_view caminho);

// The owner's account JID from "Library/Preferences/{domain without 'AppDomainGroup-'}.plist".
std::optional<std::string> dono_do_whatsapp(const MapaDoApp& mapa, std::string_view dominio);

using LidTelefonePar = std::pair<std::string, std::string>;  // (lid, phone number)
// No LID.sqlite gives an empty list, not an error.
Result<std::vector<LidTelefonePar>> ler_lids(const MapaDoApp& mapa);
using MapaDeLids = std::unordered_map<std::string, std::string>;
Result<MapaDeLids> mapa_de_lids(const MapaDoApp& mapa);

// The digits of a JID's phone: an account JID's local part, or a LID's mapped number.
std::optional<std::string> telefone_do_jid(std::string_view jid, const MapaDeLids& lids);

// SHA-256 of a file's content, 64 lower-case hexadecimal digits; nothing when it cannot be read.
std::optional<std::string> sha256_do_arquivo(const std::filesystem::path& arquivo);

// A cell that holds valid UTF-8 text, else nothing.
std::optional<std::string> texto_ou_nada(const db::Statement& st, int coluna);

// A row of the profile-picture query (ZJID, ZPATH, ZREQUESTDATE).
struct LinhaDeFotoDePerfil {
  std::string jid;
  std::string caminho;
  std::optional<double> pedida_em;
};
Result<LinhaDeFotoDePerfil> ler_linha_de_foto_de_perfil(const db::Statement& st);

}  // namespace zeva::celular
