// The guard run on the blocking pool, for callers on asynchronous tasks: name resolution blocks, and
// an async pool thread must not wait on it.
#pragma once

#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/rede_segura.hpp"

namespace zeva::net {

// The outer error is the background job's own failure (it panicked or was cancelled), which each
// caller reports in its own words; the inner result is the guard's answer.
using Verificacao = Result<Result<DestinoVerificado>>;

Verificacao validar_destino_bloqueante(Runtime& rt, UrlGuard& guard, Url url);

// A list of addresses tested in order on one blocking job; the first refusal ends it and is the
// result.
Result<Result<void>> validar_destinos_das_partes_bloqueante(Runtime& rt, UrlGuard& guard, std::vector<Url> urls);

}  // namespace zeva::net
