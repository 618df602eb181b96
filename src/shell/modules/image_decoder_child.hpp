// Pictures from a page are decoded in a child process, where a limit can stop whatever work their
// bytes cause: the decoders are third-party code whose work is not told by the size a picture
// declares (a progressive JPEG repeats its scans, a few bytes of WebP or BMP fill a large picture).
//
// The child is this program itself, started again from /proc/self/exe (the program is one file) with
// a hidden first argument that is served before main() runs, so that any program linked with the
// image module (the application, its tests and benchmarks) can be its own decoder. It gets one
// socket and the standard error stream, dies with the program, and is bounded per picture:
// - memory: kDecodeMemory of address space above what it holds when it starts (in a build with the
//   address sanitizer, which reserves terabytes of address space, the sanitizer's own heap limit);
// - processor time: kDecodeCpu, after which the kernel ends it;
// - wall time: kDecodeDeadline, after which the program kills it: the bound of a child that does not
//   use its processor time (one stuck, or one starved on a busy machine, where a large picture of
//   allowed size can take several times its processor time).
// A picture travels in a sealed memory file; the child writes its pixels into another, which the
// program maps a window at a time to copy them into the image it answers.
// Up to kWarmDecoders children wait between pictures; a child that failed in any way is not kept.
#pragma once

#include <chrono>
#include <cstdint>

#include "shell/modules/image_io.hpp"

namespace zeva::shell {

inline constexpr uint64_t kDecodeMemory = 1024ull << 20;
inline constexpr std::chrono::seconds kDecodeCpu{5};
inline constexpr std::chrono::seconds kDecodeDeadline{60};
inline constexpr size_t kWarmDecoders = 2;

// Decodes a picture whose header was read (declared_picture) in a decoder child. Errors are the
// decoder's own, or name the bound the decoder passed, or how the child ended.
Result<RgbaImage> decode_in_child(const DeclaredPicture& picture);

// The first argument that makes this program a decoder child.
inline constexpr const char* kDecoderChildArgument = "--zeva-picture-decoder";

}  // namespace zeva::shell
