// Picture files as bytes: real ones made by gdk-pixbuf's own encoders, headers that declare any size
// (a few hundred bytes that claim millions of pixels), and formats that a page may not hand over.
#pragma once

#include <cstdint>
#include <string>

namespace zeva::test {

// A picture of width x height in one colour (0x336699, opaque), encoded by gdk-pixbuf ("png", "jpeg",
// "bmp", "ico", "webp", "tiff"); without alpha for formats that keep none.
std::string encoded_image(int width, int height, const char* type, bool alpha = true);

// A PNG whose header declares width x height and whose data holds one zero row (RGBA, 8 bits).
std::string png_declaring(uint32_t width, uint32_t height);
// A small JPEG or BMP with its declared size rewritten.
std::string jpeg_declaring(uint16_t width, uint16_t height);
std::string bmp_declaring(int32_t width, int32_t height);
// A GIF that declares width x height and holds one LZW block.
std::string gif_declaring(uint16_t width, uint16_t height);
// A WebP (lossy, one VP8 frame) whose frame header declares width x height (at most 16383 each).
std::string webp_declaring(uint16_t width, uint16_t height);
// An ICO whose one bitmap declares width x height.
std::string ico_declaring(int32_t width, int32_t height);
// A GIF of 1 x 1 with a two-colour table.
std::string small_gif();
// A QuickTime image: an image description atom, then the wrapped picture in its data atom.
std::string quicktime_wrapping(const std::string& picture);
// An SVG of 4000 x 4000 whose filters take minutes and gigabytes to render.
std::string heavy_svg();

}  // namespace zeva::test
