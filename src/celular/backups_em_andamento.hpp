// Which phones have a backup running in this process. A backup replaces the phone's whole folder,
// so a second backup of the same phone, or the removal of that folder, must not run beside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zeva::celular {

inline constexpr std::string_view TEXTO_BACKUP_JA_EM_ANDAMENTO =
    "Já há um backup deste iPhone em andamento. Espere ele terminar.";
inline constexpr std::string_view TEXTO_APAGAR_DURANTE_BACKUP =
    "O backup deste iPhone ainda está em andamento; os dados dele só podem ser apagados quando terminar.";

// Held while one phone's backup runs or its data is removed; released when dropped. Taking it and
// releasing it both drop what was kept in memory from the phone's backup index.
class BackupEmAndamento {
 public:
  // Nothing when a backup of `udid` is already running.
  static std::optional<BackupEmAndamento> reservar(std::string_view udid);
  static bool em_andamento(std::string_view udid);

  BackupEmAndamento(BackupEmAndamento&& o) noexcept : udid_(std::move(o.udid_)) { o.udid_.clear(); }
  BackupEmAndamento& operator=(BackupEmAndamento&&) = delete;
  BackupEmAndamento(const BackupEmAndamento&) = delete;
  ~BackupEmAndamento();

 private:
  explicit BackupEmAndamento(std::string udid) : udid_(std::move(udid)) {}
  std::string udid_;
};

}  // namespace zeva::celular
