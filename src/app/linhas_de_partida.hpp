// The first lines of a start's log, for whoever reads it first: what starts (name, version, process),
// against which CRM address, and where the log file is. A build whose CRM address lies under the
// reserved ".invalid" domain (the default build) says at once that no CRM will answer there, as a
// warning, and only there: the failed page load, the offline page and the failed update check that
// follow are expected, not faults, and are logged as information. The
// update check of a loopback or private-network address is refused as expected too (a warning).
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

// Whether the network guard refuses the address by its host alone, with no name resolved: a loopback
// or private-network address ("http://127.0.0.1:38517", "http://192.168.0.10"), or a local name
// ("localhost"). Not an address, or a name that must be resolved first: false.
bool origem_local(std::string_view endereco);

// Said when the update check meets such an address (the end-to-end build, a CRM on the LAN).
inline constexpr std::string_view kPorqueOrigemLocal =
    "the CRM address is a loopback or private-network one (a local or LAN server), and updates are "
    "fetched only from public addresses: this build is not updated by itself";

// Logs the start lines. `log_file`: the file the log also goes to, or none when it could not be opened.
void registrar_partida(const config::Context& ctx, const std::optional<std::filesystem::path>& log_file);

}  // namespace zeva::app
