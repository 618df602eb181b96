// Whether Apple's device service answers and which phones it sees (celular_estado), and the watch
// that tells the page of every phone that arrives or leaves (celular_vigiar). Only the device
// service's own protocol is used here: no pairing, no phone service.
#pragma once

#include <functional>
#include <string_view>

#include "celular/registros.hpp"
#include "core/result.hpp"

namespace zeva::celular {

inline constexpr std::string_view EVENTO_DO_APARELHO = "zeva:celular:aparelho";

// A service that cannot be reached is servicoApple false, never an error; a listing that fails is
// the device error's text. One entry per udid in the order of first sight, by cable when any of its
// entries is. Blocks.
Result<EstadoDoCelular> estado_do_celular();

// Starts the watch unless one is starting or running (true at once then). False when the service
// cannot be reached. The watch runs on a thread of its own and calls `emitir` for every attach and
// detach until the service's stream ends; then the next call starts a new one.
bool vigiar_celular(std::function<void(const EventoDoAparelho&)> emitir);
// Whether a watch is starting or running.
bool vigia_ativa();

}  // namespace zeva::celular
