/*
 * Moves the URLs into a job handed to run_blocking and calls the guard there.
 */
#include "net/validar_bloqueante.hpp"

namespace zeva::net {

Verificacao validar_destino_bloqueante(Runtime& rt, UrlGuard& guard, Url url) {
  // The guard is held by reference and must outlive the job.
  return rt.run_blocking([&guard, u = std::move(url)]() -> Result<DestinoVerificado> { return guard.validar(u); });
}

Result<Result<void>> validar_destinos_das_partes_bloqueante(Runtime& rt, UrlGuard& guard, std::vector<Url> urls) {
  return rt.run_blocking([&guard, us = std::move(urls)]() -> Result<void> {
    for (const auto& u : us) TRY_VOID(guard.validar(u));
    return {};
  });
}

}  // namespace zeva::net
