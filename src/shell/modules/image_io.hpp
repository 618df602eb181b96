// Images the page hands to the program (clipboard, tray icons): by resource id, as RGBA with its size,
// or as encoded bytes of the picture formats a web page uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "shell/app.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace zeva::shell {

// The formats taken from a page, each decoded by its own loader once its first bytes name it: PNG,
// JPEG, GIF, WebP, BMP and ICO. Anything else (SVG, TIFF, QuickTime images, ...) is refused before any
// loader sees a byte, with image_formats_refusal().
std::string image_formats_refusal();

// Decides, from the size an image declares (before its pixels are allocated), whether it may be
// decoded; an error refuses it with that text. Called once per decode, with at most kMaxImagePixels.
using ImageAdmission = std::function<Result<void>(uint32_t width, uint32_t height)>;

// Decodes one picture. Bytes from the page: any failure is an error. An image that declares more than
// kMaxImagePixels is refused from its header, before its pixels are allocated, and so is one that
// `admit` refuses. Decoding a large image takes long: page commands call this off the UI thread.
inline constexpr uint64_t kMaxImagePixels = 64ull << 20;
Result<RgbaImage> decode_image(std::span<const uint8_t> bytes, const ImageAdmission& admit = {});
// An image argument: a resource id of the image module that belongs to `webview`, or
// {rgba: [bytes], width, height}.
Result<RgbaImage> image_argument(const AppHandle& app, const std::string& webview, const Json& v);
// The pixels of a decoded image as RGBA rows without padding (an alpha channel added where it has
// none). The pixbuf stays the caller's.
RgbaImage rgba_of_pixbuf(GdkPixbuf* pb);
// Checks an RGBA image's size against its bytes.
Result<void> check_rgba(const RgbaImage& img);

}  // namespace zeva::shell
