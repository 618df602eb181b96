// The first lines of a start's log, for whoever reads it first: what starts (name, version, process),
// against which CRM address, and where the log file is. A build whose CRM address lies under the
// reserved ".invalid" domain (the default build) says at once that no CRM will answer there, as a
// warning: the offline page and the failed update check that follow are expected, not faults.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/context.hpp"

namespace zeva::app {

// Whether the address's host lies under ".invalid" (RFC 2606: never resolves). Not an address: false.
bool origem_reservada(std::string_view endereco);

// Said with every consequence of a reserved address.
inline constexpr std::string_view kPorqueOrigemReservada =
    "addresses under the reserved .invalid domain (the default build's) never answer; build with "
    "-DZEVA_PRODUCTION_ORIGIN=https://<your CRM> (README, \"Running against a CRM\")";

// Logs the start lines. `log_file`: the file the log also goes to, or none when it could not be opened.
void registrar_partida(const config::Context& ctx, const std::optional<std::filesystem::path>& log_file);

}  // namespace zeva::app
