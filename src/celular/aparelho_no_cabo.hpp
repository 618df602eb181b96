// Reaching the phone on the cable: the client of Apple's device service, the choice of one listed
// phone, and the provider through which every service of that phone is then reached. Every call
// blocks on sockets; the commands run it on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "tevrin/provider.hpp"
#include "tevrin/usbmuxd/client.hpp"

namespace zeva::celular {

inline constexpr std::string_view TEXTO_SERVICO_APPLE = "O serviço da Apple não respondeu. Instale o Apple Devices.";
inline constexpr std::string_view TEXTO_IPHONE_FORA_DO_CABO = "O iPhone não está no cabo.";
inline constexpr std::string_view TEXTO_NENHUM_IPHONE = "Nenhum iPhone no cabo.";
// The label this program gives itself before the phone.
inline constexpr std::string_view ROTULO_DO_PROGRAMA = "zeva";

// A client of the device service at its endpoint (the system's, or the one the environment names),
// tag 0, with that endpoint.
struct ClienteDoServico {
  tevrin::UsbmuxdEndpoint endpoint;
  tevrin::UsbmuxdClient cliente;
};
Result<ClienteDoServico, tevrin::DeviceError> abrir_servico_da_apple();

// The first record of `udid` attached by cable, else the first of `udid` whatever its link.
const tevrin::UsbmuxdDeviceRecord* aparelho_por_udid(const std::vector<tevrin::UsbmuxdDeviceRecord>& lista,
                                                     std::string_view udid);
// The first record attached by cable, else the first of the list; nothing for an empty list.
const tevrin::UsbmuxdDeviceRecord* aparelho_preferido(const std::vector<tevrin::UsbmuxdDeviceRecord>& lista);

bool pelo_cabo(const tevrin::UsbmuxdDeviceRecord& r);

// The provider of one listed phone.
tevrin::UsbmuxdProvider provedor_do_aparelho(const tevrin::UsbmuxdDeviceRecord& r,
                                             const tevrin::UsbmuxdEndpoint& endpoint);

// The provider of the phone `udid` (service unreachable: TEXTO_SERVICO_APPLE; listing failed: the
// device error's text; not listed: TEXTO_IPHONE_FORA_DO_CABO). The service's client is closed on
// return.
Result<tevrin::UsbmuxdProvider> provedor_por_udid(std::string_view udid);

}  // namespace zeva::celular
