/*
 * Resamples an RGBA image to a square and encodes images as PNG bytes in memory. scaled_icon maps
 * each output pixel back to a rectangle of the source and averages what lies there; for a nonzero
 * size its result passes the dimension and buffer length test that opens png_of. The source's rgba
 * must hold width * height * 4 bytes for both.
 */
#include "config/icon_png.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>

namespace zeva::config {

Icon scaled_icon(const Icon& icon, uint32_t size) {
  Icon out;
  out.width = out.height = size;
  out.rgba.assign(size_t(size) * size * 4, 0);
  if (icon.width == 0 || icon.height == 0 || size == 0) return out;
  // Each axis has its own scale, so a non-square icon is stretched. From 48 to 32 pixels sx is
  // 1.5: output pixel 1 covers 1.5 to 3.0, which is half of source pixel 1 and all of pixel 2.
  const double sx = double(icon.width) / size, sy = double(icon.height) / size;
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      // The source area under this pixel, with partial pixels weighted by how much of them it covers.
      const double x0 = x * sx, x1 = (x + 1) * sx, y0 = y * sy, y1 = (y + 1) * sy;
      double acc[4] = {0, 0, 0, 0}, total = 0;
      for (uint32_t v = uint32_t(y0); v < std::min<uint32_t>(icon.height, uint32_t(std::ceil(y1))); ++v) {
        const double wy = std::min<double>(v + 1, y1) - std::max<double>(v, y0);
        for (uint32_t u = uint32_t(x0); u < std::min<uint32_t>(icon.width, uint32_t(std::ceil(x1))); ++u) {
          const double w = wy * (std::min<double>(u + 1, x1) - std::max<double>(u, x0));
          const uint8_t* p = &icon.rgba[(size_t(v) * icon.width + u) * 4];
          const double a = p[3] / 255.0;
          acc[0] += w * p[0] * a;
          acc[1] += w * p[1] * a;
          acc[2] += w * p[2] * a;
          acc[3] += w * a;
          total += w;
        }
      }
      uint8_t* q = &out.rgba[(size_t(y) * size + x) * 4];
      if (total <= 0 || acc[3] <= 0) continue;
      // Dividing by the summed alpha undoes the weighting: an opaque 200 beside an equal
      // transparent area gives colour 200 and alpha 128.
      for (int c = 0; c < 3; ++c) q[c] = uint8_t(std::lround(std::clamp(acc[c] / acc[3], 0.0, 255.0)));
      q[3] = uint8_t(std::lround(std::clamp(acc[3] / total * 255.0, 0.0, 255.0)));
    }
  }
  return out;
}

Result<std::vector<uint8_t>> png_of(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t(icon.width) * icon.height * 4)
    return fail("icon: malformed image");
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = icon.width;
  img.height = icon.height;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed, which the second call takes as the
  // buffer's capacity.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, icon.rgba.data(), 0, nullptr))
    return fail(std::string("png: ") + img.message);
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, icon.rgba.data(), 0, nullptr))
    return fail(std::string("png: ") + img.message);
  out.resize(size);
  return out;
}

}  // namespace zeva::config
