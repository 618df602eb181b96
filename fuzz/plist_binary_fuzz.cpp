// libFuzzer target: the binary property-list reader. Whatever it accepts must survive our own
// writer and read back equal.
#include <cstddef>
#include <cstdint>
#include <span>

#include "plist/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zeva::plist;
  // A small budget for copies of shared objects keeps every run short; the refusal path is the same.
  ReadLimits limits;
  limits.max_copied_bytes = 1 << 20;
  auto v = read_binary(std::span<const uint8_t>(data, size), limits);
  if (!v) return 0;
  auto bin = write_binary(*v);
  if (!bin) return 0;  // a text that is not UTF-8 cannot come from the reader, but stay total
  auto again = read_binary(*bin);
  if (!again || !(*again == *v)) __builtin_trap();
  (void)write_xml(*v);
  (void)debug_render(*v);
  return 0;
}
