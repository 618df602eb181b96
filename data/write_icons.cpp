// Build-time tool: writes the built-in icon into a hicolor tree, <out>/hicolor/<N>x<N>/apps/<id>.png.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/context.hpp"
#include "config/icon_png.hpp"

// Scales one source icon to each listed size, encodes it as PNG and writes it out, stopping at the
// first failure with sizes already written left in place. Exit code 2 means wrong usage, 1 a
// failed encode or write.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const zeva::config::Icon icon = zeva::config::default_window_icon();
  for (uint32_t size : zeva::config::kHicolorSizes) {
    auto png = zeva::config::png_of(zeva::config::scaled_icon(icon, size));
    if (!png) {
      std::fprintf(stderr, "%s\n", png.error().c_str());
      return 1;
    }
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    std::filesystem::path dir = std::filesystem::path(argv[1]) / "hicolor" / dim / "apps";
    // The stream below creates no folders, so the size's folder must exist first; one already
    // there is fine.
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / (std::string(zeva::config::kIdentifier) + ".png"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    // A failed open also leaves the stream in a failed state, so one test covers both the open and
    // the write call.
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (dir / dim).c_str());
      return 1;
    }
  }
  return 0;
}
