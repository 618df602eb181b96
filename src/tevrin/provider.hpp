// A provider stands for one chosen phone and hides how it is reached: lockdown and every service
// started through it ask the provider for a connection to a port, for the label of this program and
// for the phone's pair record. It holds no socket between calls and caches nothing; each call opens
// its own client to the device service, so one provider may serve several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "tevrin/device_connection.hpp"
#include "tevrin/device_error.hpp"
#include "tevrin/pairing_file.hpp"
#include "tevrin/usbmuxd/client.hpp"
#include "tevrin/usbmuxd/endpoint.hpp"

namespace zeva::tevrin {

class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  virtual std::string debug() const = 0;
  virtual Result<DeviceConnection, DeviceError> connect(uint16_t port) const = 0;
  virtual const std::string& label() const = 0;
  // The phone's pairing record, read afresh from where it is stored.
  virtual Result<PairingFile, DeviceError> pairing_file() const = 0;
};

class UsbmuxdProvider final : public DeviceProvider {
 public:
  UsbmuxdProvider(UsbmuxdEndpoint addr, uint32_t tag, std::string udid, uint32_t device_id, std::string label)
      : addr_(std::move(addr)), tag_(tag), udid_(std::move(udid)), device_id_(device_id), label_(std::move(label)) {}

  // "UsbmuxdProvider { addr: ..., tag: ..., udid: ..., device_id: ..., label: ... }"
  std::string debug() const override;
  Result<DeviceConnection, DeviceError> connect(uint16_t port) const override;
  const std::string& label() const override { return label_; }
  // ReadPairRecord on a client of its own, parsed with pairing_file_from_bytes.
  Result<PairingFile, DeviceError> pairing_file() const override;

  const UsbmuxdEndpoint& addr() const { return addr_; }
  uint32_t tag() const { return tag_; }
  const std::string& udid() const { return udid_; }
  uint32_t device_id() const { return device_id_; }

 private:
  UsbmuxdEndpoint addr_;
  uint32_t tag_;
  std::string udid_;
  uint32_t device_id_;
  std::string label_;
};

// The record's link type is not kept; the tag is the device id.
UsbmuxdProvider provider_for_device(const UsbmuxdDeviceRecord& record, UsbmuxdEndpoint addr, std::string label);

}  // namespace zeva::tevrin
