// Byte streams to Apple's device service and, through it, to a phone's service port. A connection
// starts as a plain socket; the TLS layer wraps a stream in another DeviceStream.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/fd.hpp"
#include "core/result.hpp"
#include "tevrin/device_error.hpp"

namespace zeva::tevrin {

class DeviceStream {
 public:
  virtual ~DeviceStream() = default;
  // Reads at least one byte, at most buf.size(); 0 means the peer ended the stream.
  virtual Result<size_t, IoError> read_some(std::span<uint8_t> buf) = 0;
  // Writes every byte (a write the stream accepts with zero bytes is "write zero").
  virtual Result<void, IoError> write_all(std::span<const uint8_t> data) = 0;
  virtual Result<void, IoError> flush() = 0;
  // Wakes a read or write blocked in another thread and makes later ones fail. Safe from any
  // thread while the stream is alive; used to stop a watch that waits on the service.
  virtual void shutdown() = 0;

  // Fills buf exactly; a stream that ends first gives "early eof".
  Result<void, IoError> read_exact(std::span<uint8_t> buf);
  // Exactly n bytes into a new buffer that grows as the bytes arrive (64 KiB first, then as much
  // again as arrived, at most 1 MiB a step), so a length the peer claims is never allocated before
  // the peer has sent it.
  Result<std::vector<uint8_t>, IoError> read_exact_vector(size_t n);
};

// A connected socket (TCP or Unix). Owns the descriptor.
class SocketStream final : public DeviceStream {
 public:
  explicit SocketStream(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<size_t, IoError> read_some(std::span<uint8_t> buf) override;
  Result<void, IoError> write_all(std::span<const uint8_t> data) override;
  Result<void, IoError> flush() override { return {}; }
  void shutdown() override;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Plain connects with the operating system's own connect behaviour (no time limit, no retry).
Result<std::unique_ptr<SocketStream>, IoError> connect_unix_socket(const std::string& path);
Result<std::unique_ptr<SocketStream>, IoError> connect_tcp_socket(const std::string& ip_literal, uint16_t port);

}  // namespace zeva::tevrin
