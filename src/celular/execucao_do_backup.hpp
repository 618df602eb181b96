// The backup run: the phone's folder made anew with its three status files, the file-work object
// that keeps only what was asked for, the backup service's full backup into that folder, the phone's
// final status judged, the index checked, the databases' write-ahead logs merged and, when all of
// that succeeded, the folder marked as a finished backup (pastas.hpp). A run that fails anywhere
// leaves no marker, whatever files it left; one that fails because the disk is full leaves nothing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "celular/backup_do_whatsapp.hpp"
#include "celular/pastas.hpp"
#include "core/result.hpp"
#include "plist/value.hpp"
#include "tevrin/provider.hpp"

namespace zeva::celular {

inline constexpr std::string_view TEXTO_SEM_MANIFESTO = "O backup terminou sem o manifesto. Tente de novo.";

// The answers of a run that failed on this computer's side, with the system's reason (which names
// the call and the file). A full disk removes what the run wrote, so that it does not stay full.
std::string texto_do_disco_cheio(std::string_view motivo);
std::string texto_da_gravacao_que_falhou(std::string_view motivo);
// A database whose write-ahead log could not be merged (its fileID, the merge's failure).
std::string texto_do_wal_que_ficou_fora(std::string_view banco, std::string_view motivo);

// What the first half hands over once the phone is chosen, trusted, checked and has WhatsApp.
struct PreparoDoBackup {
  std::filesystem::path raiz;  // the phone-data root
  std::string udid;            // checked: one plain path component
  tevrin::UsbmuxdProvider provedor;
  std::vector<std::string> conteineres;  // not empty
};

// The text for a phone's non-zero ErrorCode (208, 104, 24, any other).
std::string_view texto_do_codigo_do_iphone(int64_t codigo);

// Status.plist (binary), Manifest.plist (empty) and Info.plist (XML) in a new backup folder.
Result<void, FalhaDoDisco> escrever_arquivos_de_estado(const std::filesystem::path& pasta, const std::string& udid, const Clock& relogio);

Result<std::string> executar_backup(const PedidoDeBackup& pedido, const PreparoDoBackup& preparo);

}  // namespace zeva::celular
