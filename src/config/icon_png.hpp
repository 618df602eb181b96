// The built-in icon as PNG files: scaled to the sizes of the hicolor icon theme and encoded with
// libpng. Used at build time (the icons that `cmake --install` places) and at a user's first start.
#pragma once

#include <cstdint>
#include <vector>

#include "config/context.hpp"
#include "core/result.hpp"

namespace zeva::config {

// The sizes written into the hicolor theme (pixels, square).
inline constexpr uint32_t kHicolorSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The icon scaled to size x size (area average over premultiplied colour, so that transparent pixels
// do not darken the edge).
Icon scaled_icon(const Icon& icon, uint32_t size);

// The icon as a PNG file (8-bit RGBA).
Result<std::vector<uint8_t>> png_of(const Icon& icon);

}  // namespace zeva::config
