// Images the page hands to the program (clipboard, tray icons): by resource id, as RGBA with its size,
// or as encoded bytes of the picture formats a web page uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "shell/app.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace zeva::shell {

// The formats taken from a page, each decoded by its own loader once its first bytes name it: PNG,
// JPEG, GIF, WebP, BMP and ICO. Anything else (SVG, TIFF, QuickTime images, ...) is refused before any
// loader sees a byte, with image_formats_refusal().
std::string image_formats_refusal();

// Decides, from the size an image declares (before any decoder sees it), whether it may be decoded;
// an error refuses it with that text. Called once per decode, with at most kMaxImagePixels.
using ImageAdmission = std::function<Result<void>(uint32_t width, uint32_t height)>;

// Decodes one picture. Bytes from the page: any failure is an error. The size the picture declares is
// read from its own header before any decoder runs: more than kMaxImagePixels, none, or what `admit`
// refuses is refused there. The decoder then runs in a child process bounded in memory, processor
// time and wall time (image_decoder_child.hpp); one that crashes or passes a bound is an error that
// names it. Decoding a large image takes long: page commands call this off the UI thread.
inline constexpr uint64_t kMaxImagePixels = 64ull << 20;
Result<RgbaImage> decode_image(std::span<const uint8_t> bytes, const ImageAdmission& admit = {});

// What a picture declares in its own header, read without a decoder: its size, the loader of its
// format, and the bytes that loader takes (an icon whose largest picture is a PNG: that PNG's bytes,
// for the PNG loader, since the icon loader takes no compressed entry).
struct DeclaredPicture {
  uint32_t width = 0, height = 0;
  const char* loader = nullptr;
  std::span<const uint8_t> bytes;
};
Result<DeclaredPicture> declared_picture(std::span<const uint8_t> bytes);

// A decoder's failure; out_of_memory when its loader could not allocate what it needed.
struct DecodeFailure {
  std::string text;
  bool out_of_memory = false;
};
struct PixbufUnref {
  void operator()(GdkPixbuf* pb) const;
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;
// Runs `picture.loader` on `picture.bytes` in this process, unbounded: for the decoder child. A loader
// that announces more pixels than the picture declared is stopped before it allocates them.
Result<PixbufPtr, DecodeFailure> decode_pixbuf(const DeclaredPicture& picture);

// An image argument: a resource id of the image module that belongs to `webview`, or
// {rgba: [bytes], width, height}.
Result<RgbaImage> image_argument(const AppHandle& app, const std::string& webview, const Json& v);
// The pixels of a decoded image as RGBA rows without padding (an alpha channel added where it has
// none), into `out` (width x height x 4 bytes) or a new image. The pixbuf stays the caller's.
void write_rgba(GdkPixbuf* pb, uint8_t* out);
RgbaImage rgba_of_pixbuf(GdkPixbuf* pb);
// Checks an RGBA image's size against its bytes.
Result<void> check_rgba(const RgbaImage& img);

}  // namespace zeva::shell
