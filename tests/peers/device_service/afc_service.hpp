// The simulated phone's file service: the real packets (40-byte little-endian header, header
// payload, payload) over a folder of the test. It answers GetFileInfo (size, blocks, link count,
// kind, times in nanoseconds, a link's target), ReadDir (".", ".." and the names), FileOpen,
// Read, FileTell and FileClose; any other operation gets the status OpNotSupported, a path that is
// missing ObjectNotFound. Paths are taken relative to the folder and never leave it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "device_service/simulated_device_service.hpp"

namespace zeva::test {

struct AfcRequest {
  uint64_t packet_num = 0;
  uint64_t operation = 0;
  std::vector<uint8_t> header_payload;
  std::vector<uint8_t> payload;
};

class AfcRequestLog {
 public:
  void add(AfcRequest r);
  std::vector<AfcRequest> all() const;

 private:
  mutable std::mutex mu_;
  std::vector<AfcRequest> requests_;
};

PhoneServiceHandler afc_service(std::filesystem::path folder, std::shared_ptr<AfcRequestLog> log = nullptr);

}  // namespace zeva::test
