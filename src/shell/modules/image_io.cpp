#include "shell/modules/image_io.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include <fmt/format.h>

#include "shell/modules/resources.hpp"

namespace zeva::shell {
namespace {

// Images larger than this are refused before anything is allocated for them.
constexpr uint64_t kMaxPixels = 64ull << 20;

}  // namespace

Result<void> check_rgba(const RgbaImage& img) {
  if (img.width == 0 || img.height == 0) return fail("image: width and height must be positive");
  if (uint64_t(img.width) * img.height > kMaxPixels) return fail("image: too large");
  if (img.rgba.size() != uint64_t(img.width) * img.height * 4)
    return fail(fmt::format("image: {} bytes do not make a {} x {} RGBA image", img.rgba.size(), img.width, img.height));
  return {};
}

Result<RgbaImage> decode_image(std::span<const uint8_t> bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err) && gdk_pixbuf_loader_close(loader, &err);
  if (!ok) {
    std::string t = err && err->message ? err->message : "unknown format";
    if (err) g_error_free(err);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return fail("image: " + t);
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pb) {
    g_object_unref(loader);
    return fail("image: nothing decoded");
  }
  RgbaImage img = rgba_of_pixbuf(pb);
  g_object_unref(loader);
  return img;
}

RgbaImage rgba_of_pixbuf(GdkPixbuf* pb) {
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  RgbaImage img;
  img.width = uint32_t(gdk_pixbuf_get_width(rgba));
  img.height = uint32_t(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* px = gdk_pixbuf_read_pixels(rgba);
  img.rgba.resize(size_t(img.width) * img.height * 4);
  for (uint32_t y = 0; y < img.height; ++y) std::memcpy(&img.rgba[size_t(y) * img.width * 4], px + size_t(y) * stride, size_t(img.width) * 4);
  g_object_unref(rgba);
  return img;
}

Result<RgbaImage> image_argument(const AppHandle& app, const Json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    auto rid = TRY(jsonread::u32(v));
    auto* res = ResourcesModule::of(app);
    if (!res) return fail("the resources module is not registered");
    return *TRY(res->get<RgbaImage>(rid));
  }
  RecordReader r(v, "Image", {"rgba", "width", "height"});
  TRY_VOID(r.check());
  RgbaImage img;
  img.width = TRY(r.required<uint32_t>("width", jsonread::u32));
  img.height = TRY(r.required<uint32_t>("height", jsonread::u32));
  const Json* px = r.find("rgba");
  if (!px || !px->is_array()) return fail("image: rgba must be a list of bytes");
  if (px->size() > kMaxPixels * 4) return fail("image: too large");
  img.rgba.reserve(px->size());
  for (const auto& b : *px) img.rgba.push_back(TRY(jsonread::u8(b)));
  TRY_VOID(check_rgba(img));
  return img;
}

}  // namespace zeva::shell
