#include "shell/modules/image_io.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>
#include <memory>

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

namespace {

struct LoaderOwner {
  void operator()(GdkPixbufLoader* l) const {
    gdk_pixbuf_loader_close(l, nullptr);  // no-op once closed; ends a load that was stopped early
    g_object_unref(l);
  }
};
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, LoaderOwner>;

bool too_many_pixels(int width, int height) {
  return width <= 0 || height <= 0 || uint64_t(width) * uint64_t(height) > kMaxPixels;
}

// The size an image declares, as its header gives it, before any pixel buffer exists.
struct Declared {
  bool seen = false, refused = false;
  int width = 0, height = 0;
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* d = static_cast<Declared*>(data);
  *d = Declared{true, too_many_pixels(width, height), width, height};
  // A size of 0 x 0 makes the format's loader stop before it allocates the pixels (the way the
  // library's own size query stops it).
  if (d->refused) gdk_pixbuf_loader_set_size(loader, 0, 0);
}

std::string refusal(int width, int height) {
  return fmt::format("image: {} x {} pixels is more than the {} pixels an image may have", width, height, kMaxPixels);
}

}  // namespace

Result<RgbaImage> decode_image(std::span<const uint8_t> bytes) {
  LoaderPtr loader(gdk_pixbuf_loader_new());
  Declared declared;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &declared);
  GError* err = nullptr;
  // Fed in pieces, so that an image whose header refuses it is read no further.
  constexpr size_t kPiece = 64 * 1024;
  bool ok = true;
  for (size_t at = 0; ok && !declared.refused && at < bytes.size(); at += kPiece)
    ok = gdk_pixbuf_loader_write(loader.get(), bytes.data() + at, std::min(kPiece, bytes.size() - at), &err);
  // Some formats read their header only when the data ends.
  if (ok && !declared.refused) ok = gdk_pixbuf_loader_close(loader.get(), &err);
  std::string why = err && err->message ? err->message : "unknown format";
  if (err) g_error_free(err);
  if (declared.refused) return fail(refusal(declared.width, declared.height));
  if (!ok) return fail("image: " + why);
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pb) return fail("image: nothing decoded");
  // A format's loader that never announced its size is held to the same limit afterwards.
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  if (too_many_pixels(w, h)) return fail(refusal(w, h));
  return rgba_of_pixbuf(pb);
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
