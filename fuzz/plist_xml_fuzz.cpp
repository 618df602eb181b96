// libFuzzer target: the XML property-list reader (over expat). Whatever it accepts must survive our
// own XML writer and read back equal.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "plist/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zeva::plist;
  auto v = read_xml(std::span<const uint8_t>(data, size));
  if (!v) return 0;
  auto xml = write_xml(*v);
  if (xml) {
    auto again = read_xml(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xml->data()), xml->size()));
    if (!again || !(*again == *v)) __builtin_trap();
  }
  (void)write_binary(*v);
  return 0;
}
