// Images the page hands to the program (clipboard, tray icons): by resource id, as RGBA with its size,
// or as encoded bytes (PNG, JPEG, ... through gdk-pixbuf).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "shell/app.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace zeva::shell {

// Decodes PNG, JPEG and the other formats gdk-pixbuf knows. Bytes from the page: any failure is an error.
// An image that declares more than 64 Mi pixels is refused from its header, before its pixels are
// allocated. Decoding a large image takes long: page commands call this off the UI thread.
Result<RgbaImage> decode_image(std::span<const uint8_t> bytes);
// An image argument: a resource id of the image module, or {rgba: [bytes], width, height}.
Result<RgbaImage> image_argument(const AppHandle& app, const Json& v);
// The pixels of a decoded image as RGBA rows without padding (an alpha channel added where it has
// none). The pixbuf stays the caller's.
RgbaImage rgba_of_pixbuf(GdkPixbuf* pb);
// Checks an RGBA image's size against its bytes.
Result<void> check_rgba(const RgbaImage& img);

}  // namespace zeva::shell
