// Where phone data lives: one root under the roaming application data, one backup folder per phone
// (named by its udid), each backed-up file under its fileID; the unique names of set-aside roots
// and backups; and the start-up wipe that leaves the root empty of any earlier run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"

namespace zeva::celular {

inline constexpr std::string_view TEXTO_APARELHO_INVALIDO = "aparelho inválido";
// Prefix of a root set aside at start-up, beside the live root.
inline constexpr std::string_view PREFIXO_APAGANDO = "celular.apagando-";

// roaming / "celular". Creates nothing. Fails only when the roaming folder is unknown (empty).
Result<std::filesystem::path> pasta_do_celular(const AppPaths& paths);

// 1 to 64 bytes, each a hexadecimal digit of either case or '-'; else "aparelho inválido".
Result<std::string> validar_udid(std::string_view udid);

// What a phone without a finished backup answers to every reading command: the text that reading
// the index of a phone never backed up gives (SQLite's own, for a database that is not there), so
// that an unfinished folder reads exactly like no folder.
inline constexpr std::string_view TEXTO_SEM_BACKUP = "unable to open database file";

// pasta_do_celular / udid: one phone's folder (udid checked first), whatever it holds: the backup
// run, the removal of a phone's data and the photo folder start here. Creates nothing.
Result<std::filesystem::path> pasta_do_udid(const AppPaths& paths, std::string_view udid);
// The same folder as a backup the readers may read: only when it holds a finished backup
// (backup_completo), else TEXTO_SEM_BACKUP. The root's error comes first, then the udid's.
Result<std::filesystem::path> pasta_do_backup(const AppPaths& paths, std::string_view udid);

// A phone's folder counts as a backup only once its whole backup run succeeded (transfer, the
// phone's final status, the index check and the WAL merge): the run then writes this marker, last.
// A run removes it before it writes anything, so a failed or interrupted run, whose files may stay
// for diagnosis, never passes for a backup. It lives beside the folder, in the root, as
// "{udid}.completo": every path a phone names during its backup stays inside its own folder, so no
// phone can make or remove it, and no udid holds a '.'.
std::filesystem::path marcador_do_backup(const std::filesystem::path& pasta);
// The marker is there, as a regular file (not through a link).
bool backup_completo(const std::filesystem::path& pasta);

// A failure of the file system: the system's text, naming the call and the file, and its errno.
struct FalhaDoDisco {
  std::string texto;
  int erro = 0;
};

// Writes the marker once the folder is on the disk: the file system that holds the backup is synced
// first, in one call (every file and folder of the backup with it), then the marker is made under a
// name of its own beside it, synced, renamed into place and its folder synced, so that after a power
// cut there is either no marker or a marker with the whole backup behind it. The failing call when
// it cannot (nothing of the marker is left then).
Result<void, FalhaDoDisco> marcar_backup_completo(const std::filesystem::path& pasta);
// Removes the marker; a marker that is not there is success, any other failure its system text.
Result<void> desmarcar_backup(const std::filesystem::path& pasta);

// The system's errno says the disk has no room left for this user: ENOSPC, or EDQUOT when a quota
// is what ran out.
bool disco_cheio(int erro);

// pasta_do_celular / udid / "fotos": one phone's photo folder. Creates nothing.
Result<std::filesystem::path> pasta_do_aparelho(const AppPaths& paths, std::string_view udid);

// folder / first two characters / fileID, when the fileID has at least 3 characters, all
// hexadecimal digits (case kept). Does not look at the disk.
std::optional<std::filesystem::path> arquivo_do_backup(const std::filesystem::path& pasta, std::string_view file_id);

// The backed-up file at `p` counts only when it exists as a file of size other than 0 (a file the
// phone did not send is left empty, a folder is not a file).
bool arquivo_com_conteudo(const std::filesystem::path& p);

// A fresh UUID-shaped name (version 4 form, upper case): SHA-256 of "{nanoseconds since 1970}-{pid}",
// first 16 bytes. The clock is the program's; two calls differ as soon as the clock has moved.
std::string nome_unico(const Clock& clock = *Clock::real());
// The same from explicit inputs (nanoseconds before 1970 count as 0).
std::string nome_unico_de(std::chrono::system_clock::time_point agora, uint64_t pid);

// The start-up wipe. Sets the phone data root aside by renaming it to "celular.apagando-{nome_unico}"
// in its parent (deleting it in place when the rename fails), then deletes every
// "celular.apagando-*" entry of the parent on a thread of its own ("celular-apagar") and returns
// without waiting. Never fails and reports nothing but warn lines. `ao_terminar`, when given, runs
// on that thread after its walk (tests wait on it).
void apagar_dados_do_celular(const AppPaths& paths, std::function<void()> ao_terminar = {});

// Body of the wipe thread: deletes every entry of `pai` whose name begins with "celular.apagando-",
// without following symbolic links; a failure is logged "[celular] a cópia antiga não saiu ({}): {}".
void apagar_copias_antigas(const std::filesystem::path& pai);

}  // namespace zeva::celular
