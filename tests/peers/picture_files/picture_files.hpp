// Picture files as bytes: real ones made by gdk-pixbuf's own encoders, headers that declare any size
// (a few hundred bytes that claim millions of pixels), and formats that a page may not hand over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
// Decoder bombs of a few bytes. A lossless WebP of 36 bytes whose header declares width x height (at
// most 16384 each); an 8-bit RLE bitmap of 66 bytes whose pixel data ends at once; a progressive grey
// JPEG whose first AC scan is repeated `scans` times (each about 25 bytes that cost the decoder a pass
// over the picture).
std::string webp_lossless_declaring(uint32_t width, uint32_t height);
std::string bmp_rle8_ending_at_once(int32_t width, int32_t height);
std::string progressive_jpeg(uint16_t width, uint16_t height, int scans);
// An icon of the given entries, each the bytes of a PNG or of an icon's bitmap (what follows an ICO's
// directory), with the width and height its directory gives (256 as 0).
struct IconEntry {
  std::string data;
  int width, height;
};
std::string icon_of(const std::vector<IconEntry>& entries);
// The bitmap of a width x height icon encoded by gdk-pixbuf, as icon_of takes it.
std::string icon_bitmap(int width, int height);
// A GIF of 1 x 1 with a two-colour table.
std::string small_gif();
// A QuickTime image: an image description atom, then the wrapped picture in its data atom.
std::string quicktime_wrapping(const std::string& picture);
// An SVG of 4000 x 4000 whose filters take minutes and gigabytes to render.
std::string heavy_svg();

}  // namespace zeva::test
