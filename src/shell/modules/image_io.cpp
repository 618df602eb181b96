#include "shell/modules/image_io.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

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
constexpr PictureFormat kPictureFormats[] = {
    {"PNG", "png", {0, "\x89PNG\r\n\x1a\n"sv}, {}},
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

struct LoaderOwner {
  void operator()(GdkPixbufLoader* l) const {
    gdk_pixbuf_loader_close(l, nullptr);  // no-op once closed; ends a load that was stopped early
    g_object_unref(l);
  }
};
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, LoaderOwner>;

bool too_many_pixels(int width, int height) {
  return width <= 0 || height <= 0 || uint64_t(width) * uint64_t(height) > kMaxImagePixels;
}

std::string refusal(int width, int height) {
  return fmt::format("image: {} x {} pixels is more than the {} pixels an image may have", width, height,
                     kMaxImagePixels);
}

// The size an image declares, judged as its header gives it, before any pixel buffer exists.
struct Admission {
  const ImageAdmission* admit = nullptr;
  bool seen = false;
  int width = 0, height = 0;
  std::optional<std::string> refused;

  void judge(int w, int h) {
    if (refused) return;
    if (too_many_pixels(w, h)) {
      refused = refusal(w, h);
      return;
    }
    // A format may announce its size again (with the same or a smaller one); it is admitted once,
    // for the largest it ever announces.
    if (seen && uint64_t(w) * uint64_t(h) <= uint64_t(width) * uint64_t(height)) return;
    seen = true, width = w, height = h;
    if (admit && *admit)
      if (auto r = (*admit)(uint32_t(w), uint32_t(h)); !r) refused = std::move(r).error();
  }
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* a = static_cast<Admission*>(data);
  a->judge(width, height);
  // A size of 0 x 0 makes the format's loader stop before it allocates the pixels (the way the
  // library's own size query stops it).
  if (a->refused) gdk_pixbuf_loader_set_size(loader, 0, 0);
}

}  // namespace

Result<RgbaImage> decode_image(std::span<const uint8_t> bytes, const ImageAdmission& admit) {
  const PictureFormat* format = format_of(bytes);
  if (!format) return fail(image_formats_refusal());
  GError* err = nullptr;
  LoaderPtr loader(gdk_pixbuf_loader_new_with_type(format->loader, &err));
  if (!loader) {
    std::string why = err && err->message ? err->message : "no loader";
    if (err) g_error_free(err);
    return fail(fmt::format("image: {} pictures cannot be decoded on this system ({})", format->name, why));
  }
  Admission admission;
  admission.admit = &admit;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &admission);
  // Fed in pieces, so that an image whose header refuses it is read no further.
  constexpr size_t kPiece = 64 * 1024;
  bool ok = true;
  for (size_t at = 0; ok && !admission.refused && at < bytes.size(); at += kPiece)
    ok = gdk_pixbuf_loader_write(loader.get(), bytes.data() + at, std::min(kPiece, bytes.size() - at), &err);
  // Some formats read their header only when the data ends.
  if (ok && !admission.refused) ok = gdk_pixbuf_loader_close(loader.get(), &err);
  std::string why = err && err->message ? err->message : "unknown format";
  if (err) g_error_free(err);
  if (admission.refused) return fail(*admission.refused);
  if (!ok) return fail("image: " + why);
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pb) return fail("image: nothing decoded");
  // A loader that never announced its size, or announced a smaller one, is held to the same rules
  // before its pixels are copied.
  admission.judge(gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb));
  if (admission.refused) return fail(*admission.refused);
  if (gdk_pixbuf_get_bits_per_sample(pb) != 8 || gdk_pixbuf_get_n_channels(pb) < 3)
    return fail("image: the decoded picture is not 8-bit RGB");
  return rgba_of_pixbuf(pb);
}

RgbaImage rgba_of_pixbuf(GdkPixbuf* pb) {
  // Copied row by row into RGBA, the alpha channel added on the way where the picture has none: the
  // decoded picture and its copy are the only buffers of its size.
  RgbaImage img;
  img.width = uint32_t(gdk_pixbuf_get_width(pb));
  img.height = uint32_t(gdk_pixbuf_get_height(pb));
  const size_t stride = size_t(gdk_pixbuf_get_rowstride(pb));
  const size_t channels = size_t(gdk_pixbuf_get_n_channels(pb));
  const guint8* px = gdk_pixbuf_read_pixels(pb);
  const size_t row = size_t(img.width) * 4;
  img.rgba.resize(row * img.height);
  for (uint32_t y = 0; y < img.height; ++y) {
    const guint8* in = px + size_t(y) * stride;
    uint8_t* out = &img.rgba[size_t(y) * row];
    if (channels == 4) {
      std::memcpy(out, in, row);
      continue;
    }
    for (uint32_t x = 0; x < img.width; ++x, in += channels, out += 4) {
      out[0] = in[0], out[1] = in[1], out[2] = in[2];
      out[3] = 0xff;
    }
  }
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
