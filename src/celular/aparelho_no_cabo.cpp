/*
 * Turns a udid, or no preference at all, into one listed phone and a provider for it: the device
 * service is opened, its devices are listed, a record is picked, and the provider is built from
 * that record and the endpoint. Both pickers return pointers into the caller's list, so the list
 * must outlive the use of the record.
 */
#include "celular/aparelho_no_cabo.hpp"

namespace zeva::celular {

Result<ClienteDoServico, tevrin::DeviceError> abrir_servico_da_apple() {
  auto endpoint = TRY(tevrin::UsbmuxdEndpoint::from_environment());
  auto cliente = TRY(tevrin::UsbmuxdClient::open(endpoint, 0));
  return ClienteDoServico{std::move(endpoint), std::move(cliente)};
}

bool pelo_cabo(const tevrin::UsbmuxdDeviceRecord& r) {
  return r.link_type.kind == tevrin::UsbmuxdConnectionType::Kind::Usb;
}

const tevrin::UsbmuxdDeviceRecord* aparelho_por_udid(const std::vector<tevrin::UsbmuxdDeviceRecord>& lista,
                                                     std::string_view udid) {
  // Keeps the first match on another link while the search goes on: if the udid is listed first
  // over another link and then over USB, the USB record is returned.
  const tevrin::UsbmuxdDeviceRecord* qualquer = nullptr;
  for (const auto& r : lista) {
    if (r.udid != udid) continue;
    if (pelo_cabo(r)) return &r;
    if (!qualquer) qualquer = &r;
  }
  return qualquer;
}

const tevrin::UsbmuxdDeviceRecord* aparelho_preferido(const std::vector<tevrin::UsbmuxdDeviceRecord>& lista) {
  for (const auto& r : lista)
    if (pelo_cabo(r)) return &r;
  return lista.empty() ? nullptr : &lista.front();
}

tevrin::UsbmuxdProvider provedor_do_aparelho(const tevrin::UsbmuxdDeviceRecord& r,
                                             const tevrin::UsbmuxdEndpoint& endpoint) {
  return tevrin::provider_for_device(r, endpoint, std::string(ROTULO_DO_PROGRAMA));
}

Result<tevrin::UsbmuxdProvider> provedor_por_udid(std::string_view udid) {
  auto servico = abrir_servico_da_apple();
  if (!servico) return fail(std::string(TEXTO_SERVICO_APPLE));
  auto lista = servico->cliente.list_devices();
  if (!lista) return fail(lista.error().display());
  const auto* escolhido = aparelho_por_udid(*lista, udid);
  if (!escolhido) return fail(std::string(TEXTO_IPHONE_FORA_DO_CABO));
  return provedor_do_aparelho(*escolhido, servico->endpoint);
}

}  // namespace zeva::celular
