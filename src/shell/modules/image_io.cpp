#include "shell/modules/image_io.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "shell/modules/image_decoder_child.hpp"
#include "shell/modules/resources.hpp"

namespace zeva::shell {
namespace {

using namespace std::string_view_literals;

// The picture formats of web pages, named by the bytes they begin with (each format's own
// signature), and the gdk-pixbuf loader of each. Only these loaders ever see a page's bytes: the
// others that the system may have (SVG with its filters, TIFF, QuickTime images that wrap another
// format, ...) can take minutes and gigabytes for a few hundred bytes, or hand a wrapped image to
// another loader before any size is checked.
struct Signature {
  size_t at;
  std::string_view bytes;
};
struct PictureFormat {
  std::string_view name;
  const char* loader;
  Signature first, second;  // second.bytes empty: none
};
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n"sv;
constexpr PictureFormat kPictureFormats[] = {
    {"PNG", "png", {0, kPngSignature}, {}},
    {"JPEG", "jpeg", {0, "\xff\xd8\xff"sv}, {}},
    {"GIF", "gif", {0, "GIF87a"sv}, {}},
    {"GIF", "gif", {0, "GIF89a"sv}, {}},
    {"WebP", "webp", {0, "RIFF"sv}, {8, "WEBP"sv}},
    {"BMP", "bmp", {0, "BM"sv}, {}},
    {"ICO", "ico", {0, "\0\0\1\0"sv}, {}},
};

bool has(std::span<const uint8_t> bytes, const Signature& s) {
  return s.bytes.empty() ||
         (bytes.size() >= s.at + s.bytes.size() && std::memcmp(bytes.data() + s.at, s.bytes.data(), s.bytes.size()) == 0);
}

const PictureFormat* format_of(std::span<const uint8_t> bytes) {
  for (const auto& f : kPictureFormats)
    if (has(bytes, f.first) && has(bytes, f.second)) return &f;
  return nullptr;
}

}  // namespace

std::string image_formats_refusal() {
  std::string names;
  std::string_view last;
  for (const auto& f : kPictureFormats) {
    if (f.name == last) continue;
    if (!names.empty()) names += ", ";
    names += f.name;
    last = f.name;
  }
  return "image: not a picture of the formats taken (" + names + ")";
}

Result<void> check_rgba(const RgbaImage& img) {
  if (img.width == 0 || img.height == 0) return fail("image: width and height must be positive");
  if (uint64_t(img.width) * img.height > kMaxImagePixels) return fail("image: too large");
  if (img.rgba.size() != uint64_t(img.width) * img.height * 4)
    return fail(fmt::format("image: {} bytes do not make a {} x {} RGBA image", img.rgba.size(), img.width, img.height));
  return {};
}

namespace {

uint32_t le16(std::span<const uint8_t> b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; }
uint32_t le24(std::span<const uint8_t> b, size_t at) { return le16(b, at) | uint32_t(b[at + 2]) << 16; }
uint32_t le32(std::span<const uint8_t> b, size_t at) { return le24(b, at) | uint32_t(b[at + 3]) << 24; }
uint32_t be16(std::span<const uint8_t> b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
uint32_t be32(std::span<const uint8_t> b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

struct Size {
  uint64_t width = 0, height = 0;
};

std::string refusal(uint64_t width, uint64_t height) {
  return fmt::format("image: {} x {} pixels is more than the {} pixels an image may have", width, height,
                     kMaxImagePixels);
}

Result<void> within_cap(Size s) {
  if (s.width * s.height > kMaxImagePixels) return fail(refusal(s.width, s.height));
  return {};
}

std::string incomplete(std::string_view format) { return fmt::format("image: the {} header is incomplete", format); }
std::string damaged(std::string_view format) { return fmt::format("image: the {} header is damaged", format); }

Result<Size> png_size(std::span<const uint8_t> b) {
  if (b.size() < 24) return fail(incomplete("PNG"));
  if (std::memcmp(b.data() + 12, "IHDR", 4) != 0) return fail(damaged("PNG"));
  return Size{be32(b, 16), be32(b, 20)};
}

// The first frame header (SOFn), found by walking the segments before it; a scan that comes first
// leaves the picture without a size.
Result<Size> jpeg_size(std::span<const uint8_t> b) {
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xff) return fail(damaged("JPEG"));
    const uint8_t m = b[i + 1];
    if (m == 0xff) {  // fill byte
      ++i;
      continue;
    }
    if (m == 0x01 || (m >= 0xd0 && m <= 0xd7)) {  // markers without a length
      i += 2;
      continue;
    }
    if (m == 0xd9 || m == 0xda) return fail(damaged("JPEG"));
    const bool frame = m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
    if (frame) {
      if (i + 9 > b.size()) break;
      return Size{be16(b, i + 7), be16(b, i + 5)};
    }
    const uint32_t length = be16(b, i + 2);
    if (length < 2) return fail(damaged("JPEG"));
    i += 2 + length;
  }
  return fail(incomplete("JPEG"));
}

// The logical screen is the picture; every frame is held to the cap as well (the loader composes
// frames into the screen). Frames are walked as far as the bytes go: the loader judges the rest.
Result<Size> gif_size(std::span<const uint8_t> b) {
  if (b.size() < 13) return fail(incomplete("GIF"));
  const Size screen{le16(b, 6), le16(b, 8)};
  size_t i = 13;
  if (b[10] & 0x80) i += 3u << ((b[10] & 7) + 1);
  auto skip_blocks = [&] {
    while (i < b.size() && b[i] != 0) i += 1 + size_t(b[i]);
    ++i;
  };
  while (i < b.size() && b[i] != 0x3b) {
    if (b[i] == 0x21) {  // extension: label, then its blocks
      i += 2;
      skip_blocks();
    } else if (b[i] == 0x2c) {
      if (i + 10 > b.size()) break;
      TRY_VOID(within_cap({uint64_t(le16(b, i + 1)) + le16(b, i + 5), uint64_t(le16(b, i + 3)) + le16(b, i + 7)}));
      const uint8_t flags = b[i + 9];
      i += 10;
      if (flags & 0x80) i += 3u << ((flags & 7) + 1);
      ++i;  // the LZW code size
      skip_blocks();
    } else {
      break;
    }
  }
  return screen;
}

Result<Size> webp_size(std::span<const uint8_t> b) {
  if (b.size() < 30) return fail(incomplete("WebP"));
  const std::string_view chunk(reinterpret_cast<const char*>(b.data()) + 12, 4);
  if (chunk == "VP8 ") {  // lossy: the key frame's header
    if (b[23] != 0x9d || b[24] != 0x01 || b[25] != 0x2a) return fail(damaged("WebP"));
    return Size{le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff};
  }
  if (chunk == "VP8L") {  // lossless: 14 bits each, less one
    if (b[20] != 0x2f) return fail(damaged("WebP"));
    const uint32_t bits = le32(b, 21);
    return Size{(bits & 0x3fff) + 1u, (bits >> 14 & 0x3fff) + 1u};
  }
  if (chunk == "VP8X") return Size{le24(b, 24) + 1ull, le24(b, 27) + 1ull};  // extended: the canvas
  return fail(damaged("WebP"));
}

// A device-independent bitmap's header, as it starts a BMP file after its 14 bytes and an icon's
// bitmap entry: a negative height is a picture stored top-down.
Result<Size> dib_size(std::span<const uint8_t> b, size_t at, std::string_view format) {
  if (b.size() < at + 12) return fail(incomplete(format));
  const uint32_t header = le32(b, at);
  if (header == 12) return Size{le16(b, at + 4), le16(b, at + 6)};
  if (header < 16) return fail(damaged(format));
  const int64_t width = int32_t(le32(b, at + 4)), height = int32_t(le32(b, at + 8));
  if (width < 0) return fail(damaged(format));
  return Size{uint64_t(width), uint64_t(height < 0 ? -height : height)};
}

// The icon entry that is decoded: the largest picture, a PNG among equals. Every entry is held to the
// cap, since the loader reads them all.
Result<DeclaredPicture> ico_picture(std::span<const uint8_t> b) {
  if (b.size() < 6) return fail(incomplete("ICO"));
  const uint32_t count = le16(b, 4);
  if (count == 0) return fail("image: the icon holds no picture");
  if (b.size() < 6 + 16ull * count) return fail(incomplete("ICO"));
  DeclaredPicture best;
  uint64_t best_pixels = 0;
  for (uint32_t e = 0; e < count; ++e) {
    const size_t at = 6 + 16 * e;
    const uint64_t size = le32(b, at + 8), offset = le32(b, at + 12);
    if (offset >= b.size()) return fail(incomplete("ICO"));
    std::span<const uint8_t> data = b.subspan(offset, std::min<uint64_t>(size, b.size() - offset));
    const bool png = has(data, {0, kPngSignature});
    Size s;
    if (png) {
      s = TRY(png_size(data));
    } else {
      s = TRY(dib_size(b, offset, "ICO"));
      s.height /= 2;  // the colour rows, then the mask's
    }
    TRY_VOID(within_cap(s));
    if (s.width * s.height > best_pixels || (png && s.width * s.height == best_pixels)) {
      best_pixels = s.width * s.height;
      best = png ? DeclaredPicture{uint32_t(s.width), uint32_t(s.height), "png", data}
                 : DeclaredPicture{uint32_t(s.width), uint32_t(s.height), "ico", b};
    }
  }
  return best;
}

}  // namespace

Result<DeclaredPicture> declared_picture(std::span<const uint8_t> bytes) {
  const PictureFormat* format = format_of(bytes);
  if (!format) return fail(image_formats_refusal());
  DeclaredPicture picture{0, 0, format->loader, bytes};
  Size s;
  if (format->name == "ICO") {
    picture = TRY(ico_picture(bytes));
    s = {picture.width, picture.height};
  } else if (format->name == "PNG") {
    s = TRY(png_size(bytes));
  } else if (format->name == "JPEG") {
    s = TRY(jpeg_size(bytes));
  } else if (format->name == "GIF") {
    s = TRY(gif_size(bytes));
  } else if (format->name == "WebP") {
    s = TRY(webp_size(bytes));
  } else {
    s = TRY(dib_size(bytes, 14, "BMP"));
  }
  if (s.width == 0 || s.height == 0)
    return fail(fmt::format("image: the {} picture declares {} x {} pixels: a picture has at least one pixel each way",
                            format->name, s.width, s.height));
  TRY_VOID(within_cap(s));
  picture.width = uint32_t(s.width), picture.height = uint32_t(s.height);
  return picture;
}

namespace {

struct LoaderOwner {
  void operator()(GdkPixbufLoader* l) const {
    gdk_pixbuf_loader_close(l, nullptr);  // no-op once closed; ends a load that was stopped early
    g_object_unref(l);
  }
};
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, LoaderOwner>;

// The sizes a loader announces, each held to what the picture declared before its pixels exist.
struct Announced {
  uint64_t declared_pixels = 0;
  std::optional<std::string> refused;

  void judge(int w, int h) {
    if (refused) return;
    if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > declared_pixels)
      refused = fmt::format("image: the picture decodes to {} x {} pixels, more than its header declares", w, h);
  }
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* a = static_cast<Announced*>(data);
  a->judge(width, height);
  // A size of 0 x 0 makes the format's loader stop before it allocates the pixels (the way the
  // library's own size query stops it).
  if (a->refused) gdk_pixbuf_loader_set_size(loader, 0, 0);
}

}  // namespace

void PixbufUnref::operator()(GdkPixbuf* pb) const { g_object_unref(pb); }

Result<PixbufPtr, DecodeFailure> decode_pixbuf(const DeclaredPicture& picture) {
  GError* err = nullptr;
  LoaderPtr loader(gdk_pixbuf_loader_new_with_type(picture.loader, &err));
  if (!loader) {
    std::string why = err && err->message ? err->message : "no loader";
    if (err) g_error_free(err);
    return unexpected(
        DecodeFailure{fmt::format("image: {} pictures cannot be decoded on this system ({})", picture.loader, why)});
  }
  Announced announced{uint64_t(picture.width) * picture.height, {}};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &announced);
  // Fed in pieces, so that an image whose announced size is refused is read no further.
  constexpr size_t kPiece = 64 * 1024;
  const auto bytes = picture.bytes;
  bool ok = true;
  for (size_t at = 0; ok && !announced.refused && at < bytes.size(); at += kPiece)
    ok = gdk_pixbuf_loader_write(loader.get(), bytes.data() + at, std::min(kPiece, bytes.size() - at), &err);
  // Some formats read their header only when the data ends.
  if (ok && !announced.refused) ok = gdk_pixbuf_loader_close(loader.get(), &err);
  DecodeFailure failure{"image: " + std::string(err && err->message ? err->message : "unknown format"),
                        err && err->domain == GDK_PIXBUF_ERROR && err->code == GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY};
  if (err) g_error_free(err);
  if (announced.refused) return unexpected(DecodeFailure{*announced.refused});
  if (!ok) return unexpected(std::move(failure));
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pb) return unexpected(DecodeFailure{"image: nothing decoded"});
  // A loader that never announced its size is held to the same rule before its pixels are copied.
  announced.judge(gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb));
  if (announced.refused) return unexpected(DecodeFailure{*announced.refused});
  if (gdk_pixbuf_get_bits_per_sample(pb) != 8 || gdk_pixbuf_get_n_channels(pb) < 3)
    return unexpected(DecodeFailure{"image: the decoded picture is not 8-bit RGB"});
  return PixbufPtr(GDK_PIXBUF(g_object_ref(pb)));
}

Result<RgbaImage> decode_image(std::span<const uint8_t> bytes, const ImageAdmission& admit) {
  const DeclaredPicture picture = TRY(declared_picture(bytes));
  if (admit) TRY_VOID(admit(picture.width, picture.height));
  return decode_in_child(picture);
}

void write_rgba(GdkPixbuf* pb, uint8_t* out) {
  // Row by row, the alpha channel added on the way where the picture has none.
  const uint32_t width = uint32_t(gdk_pixbuf_get_width(pb)), height = uint32_t(gdk_pixbuf_get_height(pb));
  const size_t stride = size_t(gdk_pixbuf_get_rowstride(pb));
  const size_t channels = size_t(gdk_pixbuf_get_n_channels(pb));
  const guint8* px = gdk_pixbuf_read_pixels(pb);
  const size_t row = size_t(width) * 4;
  for (uint32_t y = 0; y < height; ++y, out += row) {
    const guint8* in = px + size_t(y) * stride;
    if (channels == 4) {
      std::memcpy(out, in, row);
      continue;
    }
    uint8_t* o = out;
    for (uint32_t x = 0; x < width; ++x, in += channels, o += 4) {
      o[0] = in[0], o[1] = in[1], o[2] = in[2];
      o[3] = 0xff;
    }
  }
}

RgbaImage rgba_of_pixbuf(GdkPixbuf* pb) {
  // The decoded picture and its copy are the only buffers of its size.
  RgbaImage img;
  img.width = uint32_t(gdk_pixbuf_get_width(pb));
  img.height = uint32_t(gdk_pixbuf_get_height(pb));
  img.rgba.resize(size_t(img.width) * 4 * img.height);
  write_rgba(pb, img.rgba.data());
  return img;
}

Result<RgbaImage> image_argument(const AppHandle& app, const std::string& webview, const Json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    auto rid = TRY(jsonread::u32(v));
    auto* res = ResourcesModule::of(app);
    if (!res) return fail("the resources module is not registered");
    return *TRY(res->get<RgbaImage>(rid, webview));
  }
  RecordReader r(v, "Image", {"rgba", "width", "height"});
  TRY_VOID(r.check());
  RgbaImage img;
  img.width = TRY(r.required<uint32_t>("width", jsonread::u32));
  img.height = TRY(r.required<uint32_t>("height", jsonread::u32));
  const Json* px = r.find("rgba");
  if (!px || !px->is_array()) return fail("image: rgba must be a list of bytes");
  if (px->size() > kMaxImagePixels * 4) return fail("image: too large");
  img.rgba.reserve(px->size());
  for (const auto& b : *px) img.rgba.push_back(TRY(jsonread::u8(b)));
  TRY_VOID(check_rgba(img));
  return img;
}

}  // namespace zeva::shell
