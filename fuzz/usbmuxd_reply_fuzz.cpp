// libFuzzer target: what Apple's device service (or a phone service) may send back. The first byte
// picks the request whose reply the rest of the input is; requests are written to nowhere.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tevrin/device_connection.hpp"
#include "tevrin/usbmuxd/client.hpp"
#include "tevrin_memory_stream.hpp"

using zeva::tevrin::fuzzing::MemoryStream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zeva::tevrin;
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 6;
  auto stream = std::make_unique<MemoryStream>(data + 1, size - 1);
  UsbmuxdClient client(std::move(stream), 0);
  switch (mode) {
    case 0: (void)client.list_devices(); break;
    case 1: {
      auto listener = std::move(client).listen();
      if (!listener) break;
      for (int i = 0; i < 1000; ++i) {
        auto ev = listener->next_event();
        if (!ev) break;
      }
      break;
    }
    case 2: (void)std::move(client).open_device_port(1, 62078); break;
    case 3: (void)client.read_pair_record("udid"); break;
    case 4: (void)client.read_buid(); break;
    case 5: {
      DeviceConnection conn(std::make_unique<MemoryStream>(data + 1, size - 1), "zeva");
      for (int i = 0; i < 100; ++i)
        if (!conn.read_plist() && !conn.has_stream()) break;
      // A frame reader that reports errors keeps going until the input runs dry.
      (void)conn.read_raw(16);
      break;
    }
  }
  return 0;
}
