/*
 * Reaches the phone through the device service: each call opens a client, then either turns it
 * into a stream to a port or reads the pair record with it, and TRY returns the first failure.
 */
#include "tevrin/provider.hpp"

#include <fmt/format.h>

namespace zeva::tevrin {

std::string UsbmuxdProvider::debug() const {
  return fmt::format("UsbmuxdProvider {{ addr: {}, tag: {}, udid: \"{}\", device_id: {}, label: \"{}\" }}", addr_.to_string(),
                     tag_, udid_, device_id_, label_);
}

Result<DeviceConnection, DeviceError> UsbmuxdProvider::connect(uint16_t port) const {
  UsbmuxdClient client = TRY(UsbmuxdClient::open(addr_, tag_));
  // The client is given up here: its connection goes on as the stream to the port.
  auto stream = TRY(std::move(client).open_device_port(device_id_, port));
  return DeviceConnection(std::move(stream), label_);
}

Result<PairingFile, DeviceError> UsbmuxdProvider::pairing_file() const {
  UsbmuxdClient client = TRY(UsbmuxdClient::open(addr_, tag_));
  const std::vector<uint8_t> bytes = TRY(client.read_pair_record(udid_));
  return pairing_file_from_bytes(bytes);
}

UsbmuxdProvider provider_for_device(const UsbmuxdDeviceRecord& record, UsbmuxdEndpoint addr, std::string label) {
  // The device id goes in twice, as the tag and as the id.
  return UsbmuxdProvider(std::move(addr), record.device_id, record.udid, record.device_id, std::move(label));
}

}  // namespace zeva::tevrin
