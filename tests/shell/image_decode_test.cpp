// Pictures decoded where a limit stops them: decoder bombs against the bounds of the decoder child, a
// child that crashes, headers cut short, and the icon and GIF forms that a page hands over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "picture_files/picture_files.hpp"
#include "shell/modules/image_decoder_child.hpp"
#include "shell/modules/image_io.hpp"

namespace zeva::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Result<RgbaImage> decode(const std::string& bytes) {
  return decode_image({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
  return 0;
}

// The highest resident memory of this process since the call, in MiB, past what it held at the call.
class PeakGrowth {
 public:
  PeakGrowth() {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    start_ = status_kib("VmRSS:");
  }
  int64_t mib() const { return (int64_t(status_kib("VmHWM:")) - int64_t(start_)) / 1024; }

 private:
  uint64_t start_;
};

// This process's decoder children and the processor time each has used, in clock ticks.
std::vector<std::pair<pid_t, long>> decoder_children() {
  std::vector<std::pair<pid_t, long>> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      std::ifstream cmd(fmt::format("/proc/{}/cmdline", pid));
      std::string args((std::istreambuf_iterator<char>(cmd)), {});
      if (args.find(kDecoderChildArgument) == std::string::npos) continue;
      std::ifstream stat(fmt::format("/proc/{}/stat", pid));
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      std::istringstream rest(text.substr(text.rfind(')') + 2));
      std::string field;
      long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
      }
      found.emplace_back(pid, utime + stime);
    }
  }
  return found;
}

bool first_pixel_is_the_colour(const RgbaImage& img) {
  return img.rgba.size() >= 4 && img.rgba[0] == 0x33 && img.rgba[1] == 0x66 && img.rgba[2] == 0x99 &&
         img.rgba[3] == 0xff;
}

// Each bomb is refused from its header, stopped at a bound of its decoder child, or decoded there; the
// program itself holds at most the pixels it answers, never the decoder's work.
TEST(ImageDecode, DecoderBombsAreRefusedOrStoppedAtTheirBoundsWhileTheProgramStaysFlat) {
  const std::vector<std::string> bounds = {
      fmt::format("image: decoding the picture needed more than its {} MiB of memory", kDecodeMemory >> 20),
      fmt::format("image: decoding the picture used more than its {} s of processor time", kDecodeCpu.count()),
      // On a machine so loaded that the processor time is not reached within the wall time.
      fmt::format("image: decoding the picture took more than {} s", kDecodeDeadline.count())};
  enum class Outcome { Refused, Failed, Bounded, Decoded };
  struct Bomb {
    std::string name, bytes;
    Outcome outcome;
    std::string refusal = {};
  };
  const Bomb bombs[] = {
      {"lossless WebP of 36 bytes declaring 16384 x 16384", test::webp_lossless_declaring(16384, 16384),
       Outcome::Refused, "image: 16384 x 16384 pixels is more than the 67108864 pixels an image may have"},
      {"lossless WebP of 36 bytes declaring 8192 x 8192", test::webp_lossless_declaring(8192, 8192), Outcome::Failed},
      {"progressive JPEG 4096 x 4096 of 2000 scans", test::progressive_jpeg(4096, 4096, 2000), Outcome::Bounded},
      {"BMP 8192 x -8192 of 246 bytes", test::bmp_declaring(8192, -8192), Outcome::Decoded},
      {"RLE8 BMP 8192 x 8192 that ends at once", test::bmp_rle8_ending_at_once(8192, 8192), Outcome::Decoded},
  };
  for (const auto& b : bombs) {
    SCOPED_TRACE(b.name);
    PeakGrowth peak;
    const auto start = Clock::now();
    auto got = decode(b.bytes);
    uint64_t answered = 0;
    switch (b.outcome) {
      case Outcome::Refused: EXPECT_EQ(got ? "decoded" : got.error(), b.refusal); break;
      case Outcome::Failed: EXPECT_FALSE(got); break;
      case Outcome::Bounded:
        EXPECT_THAT(bounds, ::testing::Contains(got ? "decoded" : got.error()));
        EXPECT_LT(Clock::now() - start, kDecodeDeadline + std::chrono::seconds(10));
        break;
      case Outcome::Decoded:
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->width, 8192u);
        EXPECT_EQ(got->height, 8192u);
        answered = got->rgba.size() >> 20;
        break;
    }
    // The answer, the sanitizer's shadow of it (an eighth) and a little more: never the decoder's work
    // (in this process, the BMPs took the answer and as much again).
    EXPECT_LE(peak.mib(), int64_t(answered + answered / 8) + 32);
  }
}

TEST(ImageDecode, ADecoderThatCrashesOrEndedIsAnErrorAndTheNextPictureDecodes) {
  const std::string png = test::encoded_image(7, 3, "png");
  ASSERT_TRUE(decode(png));  // at least one warm child
  std::map<pid_t, long> before;
  for (auto [pid, ticks] : decoder_children()) before[pid] = ticks;
  auto slow = std::async(std::launch::async, [] { return decode(test::progressive_jpeg(4096, 4096, 2000)); });
  pid_t busy = 0;
  for (auto until = Clock::now() + kDecodeDeadline; !busy && Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    for (auto [pid, ticks] : decoder_children())
      if (ticks - (before.count(pid) ? before[pid] : 0) >= 10) busy = pid;
  ASSERT_NE(busy, 0) << "no decoder child at work";
  // It works within its bounds: processor time, and memory (its address space, or in a build with the
  // address sanitizer, the sanitizer's heap limit).
  std::ifstream limits_file(fmt::format("/proc/{}/limits", busy));
  std::ifstream environ_file(fmt::format("/proc/{}/environ", busy));
  const std::string limits((std::istreambuf_iterator<char>(limits_file)), {});
  const std::string environ((std::istreambuf_iterator<char>(environ_file)), {});
  auto soft_limit = [&](const std::string& name) {
    std::istringstream line(limits.substr(limits.find(name) + name.size()));
    std::string soft;
    line >> soft;
    return soft;
  };
  EXPECT_NE(soft_limit("Max cpu time"), "unlimited");
  EXPECT_TRUE(soft_limit("Max address space") != "unlimited" ||
              environ.find(fmt::format("malloc_limit_mb={}", kDecodeMemory >> 20)) != std::string::npos);
  ::kill(busy, SIGABRT);
  auto crashed = slow.get();
  EXPECT_EQ(crashed ? "decoded" : crashed.error(), "image: the picture decoder crashed without an answer (signal: 6 (SIGABRT))");
  // Warm children that died while they waited are not handed a picture.
  for (auto [pid, ticks] : decoder_children()) ::kill(pid, SIGKILL);
  auto gone = [] {
    for (auto [pid, ticks] : decoder_children()) {
      std::ifstream stat(fmt::format("/proc/{}/stat", pid));
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      if (text.size() > text.rfind(')') + 2 && text[text.rfind(')') + 2] != 'Z') return false;
    }
    return true;
  };
  for (auto until = Clock::now() + std::chrono::seconds(5); !gone() && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto next = decode(png);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(first_pixel_is_the_colour(*next));
}

// Every prefix of every format's header is judged within its bytes (the sanitizer build sees a read
// past them): cut short it is refused, never read further.
TEST(ImageDecode, EveryHeaderCutShortIsRefusedWithinItsBytes) {
  const std::string files[] = {
      test::encoded_image(5, 3, "png"),  test::encoded_image(5, 3, "jpeg"),
      test::small_gif(),                 test::encoded_image(5, 3, "webp", false),
      test::webp_lossless_declaring(5, 3), test::encoded_image(5, 3, "bmp"),
      test::encoded_image(16, 16, "ico"), test::icon_of({{test::encoded_image(5, 3, "png"), 5, 3}}),
  };
  for (const auto& f : files) {
    ASSERT_TRUE(declared_picture({reinterpret_cast<const uint8_t*>(f.data()), f.size()}));
    for (size_t n = 0; n < std::min<size_t>(f.size(), 64); ++n) {
      // A copy of exactly n bytes, so that a read past them is a read past an allocation.
      std::vector<uint8_t> cut(f.begin(), f.begin() + ptrdiff_t(n));
      auto got = declared_picture(cut);
      if (got) {
        EXPECT_LE(got->bytes.size(), n);
      }
    }
  }
}

TEST(ImageDecode, IconsOfPngEntriesDecodeAndAPictureOfNoHeightIsRefusedForItsSize) {
  using test::encoded_image;
  using test::icon_bitmap;
  using test::icon_of;
  struct Case {
    std::string name, bytes;
    uint32_t width, height;  // 0: refused with `error`
    std::string error = {};
  };
  const Case cases[] = {
      {"an icon of one PNG of 256 x 256", icon_of({{encoded_image(256, 256, "png"), 0, 0}}), 256, 256},
      {"an icon of a bitmap of 16 x 16 and a PNG of 48 x 48",
       icon_of({{icon_bitmap(16, 16), 16, 16}, {encoded_image(48, 48, "png"), 48, 48}}), 48, 48},
      {"an icon of a PNG of 16 x 16 and a bitmap of 32 x 32",
       icon_of({{encoded_image(16, 16, "png"), 16, 16}, {icon_bitmap(32, 32), 32, 32}}), 32, 32},
      {"an icon whose PNG declares too many pixels", icon_of({{test::png_declaring(16000, 16000), 0, 0}}), 0, 0,
       "image: 16000 x 16000 pixels is more than the 67108864 pixels an image may have"},
      {"an icon cut in its header", std::string("\0\0\1\0\1", 5), 0, 0, "image: the ICO header is incomplete"},
      {"a GIF of 2586 x 0", test::gif_declaring(2586, 0), 0, 0,
       "image: the GIF picture declares 2586 x 0 pixels: a picture has at least one pixel each way"},
      {"a PNG of 0 x 5", test::png_declaring(0, 5), 0, 0,
       "image: the PNG picture declares 0 x 5 pixels: a picture has at least one pixel each way"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode(c.bytes);
    if (c.width == 0) {
      EXPECT_EQ(got ? "decoded" : got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->height, c.height);
    EXPECT_TRUE(first_pixel_is_the_colour(*got));
  }
}

}  // namespace
}  // namespace zeva::shell
