// libFuzzer target: what a phone's file service may send back. The first byte picks the requests
// whose replies the rest of the input is (requests are written to nowhere): bare replies one after
// another, a file's attributes and a folder's names, a whole file read through a handle, or the
// attribute and name lists on their own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tevrin/services/afc.hpp"
#include "tevrin/services/afc_packet.hpp"
#include "tevrin_memory_stream.hpp"

using namespace zeva::tevrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  AfcConnection afc(DeviceConnection(std::make_unique<fuzzing::MemoryStream>(rest.data(), rest.size()), "zeva"));
  switch (mode) {
    case 0:
      for (int i = 0; i < 32 && afc.connection().has_stream(); ++i) {
        auto r = afc_read_packet(afc);
        if (!r && r.error().kind() == DeviceError::Kind::Socket) break;
      }
      break;
    case 1:
      (void)afc_file_info(afc, "/DCIM/100APPLE/IMG_0001.JPG");
      (void)afc_read_dir(afc, "/DCIM");
      break;
    case 2:
      if (auto handle = afc_file_open(afc, "/DCIM/100APPLE/IMG_0001.JPG", kAfcModeReadOnly)) {
        (void)afc_file_read_all(**handle);
        (void)afc_file_close(**handle);
        // A failed close would print its line for every input; the line itself is tested elsewhere.
        (*handle)->mark_closed();
      }
      break;
    case 3:
      (void)afc_parse_name_list(rest);
      (void)afc_file_info_from_map(afc_parse_key_value_reply(rest));
      break;
  }
  return 0;
}
