#include <cmath>

#include "config/context.hpp"

namespace zeva::config {

// A teal disc with a white "Z" across it, on a transparent square.
Icon default_window_icon() {
  constexpr uint32_t kSize = 256;
  Icon icon;
  icon.width = kSize;
  icon.height = kSize;
  icon.rgba.assign(kSize * kSize * 4, 0);
  const double c = (kSize - 1) / 2.0, radius = 112.0;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const double dx = x - c, dy = y - c;
      if (std::sqrt(dx * dx + dy * dy) > radius) continue;
      uint8_t* px = &icon.rgba[(y * kSize + x) * 4];
      px[0] = 0x0F; px[1] = 0x76; px[2] = 0x6E; px[3] = 0xFF;
      // The Z: top bar, bottom bar, and the diagonal between them.
      const bool top = y >= 64 && y < 88 && x >= 68 && x < 188;
      const bool bottom = y >= 168 && y < 192 && x >= 68 && x < 188;
      const double diag = (188.0 - x) - (y - 68.0);  // the line from (188,68) to (68,188)
      const bool middle = y >= 88 && y < 168 && std::fabs(diag) < 16;
      if (top || bottom || middle) { px[0] = px[1] = px[2] = 0xFF; }
    }
  }
  return icon;
}

}  // namespace zeva::config
