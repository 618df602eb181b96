/*
 * Holds the reservations as one process-wide set of udids behind a mutex. The insertion itself is
 * the test, so two threads asking for the same phone cannot both succeed.
 */
#include "celular/backups_em_andamento.hpp"

#include <mutex>
#include <set>

#include "celular/manifesto.hpp"

namespace zeva::celular {

namespace {

std::mutex g_mu;
std::set<std::string, std::less<>> g_udids;

}  // namespace

std::optional<BackupEmAndamento> BackupEmAndamento::reservar(std::string_view udid) {
  {
    std::lock_guard lock(g_mu);
    if (!g_udids.emplace(udid).second) return std::nullopt;
  }
  esquecer_indice_do_aparelho(udid);
  return BackupEmAndamento(std::string(udid));
}

bool BackupEmAndamento::em_andamento(std::string_view udid) {
  std::lock_guard lock(g_mu);
  return g_udids.find(udid) != g_udids.end();
}

BackupEmAndamento::~BackupEmAndamento() {
  // A moved-from reservation has an empty udid and must release nothing.
  if (udid_.empty()) return;
  // The folder was rewritten or removed under the reservation.
  esquecer_indice_do_aparelho(udid_);
  std::lock_guard lock(g_mu);
  g_udids.erase(udid_);
}

}  // namespace zeva::celular
