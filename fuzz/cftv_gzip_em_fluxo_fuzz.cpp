// libFuzzer target: the ffmpeg package's gzip stream as the download delivers it. The first byte of
// the input picks the size of the pieces the rest arrives in; the stream decompressed in those pieces
// must give the same bytes and the same outcome as the stream given whole. The output is capped (the
// sink refuses more), as a download's file would be by its size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cftv/gzip_em_fluxo.hpp"

using zeva::cftv::GzipEmFluxo;

namespace {

constexpr size_t kCap = 1 << 20;

struct Outcome {
  std::string bytes;
  bool capped = false;
  bool ok = false;
};

Outcome decompress(std::string_view input, size_t piece) {
  Outcome o;
  GzipEmFluxo gz;
  const GzipEmFluxo::Saida sink = [&](std::string_view out) -> zeva::Result<void> {
    o.bytes.append(out.substr(0, kCap - std::min(kCap, o.bytes.size())));
    if (o.bytes.size() >= kCap) {
      o.capped = true;
      return zeva::fail(std::string("cap"));
    }
    return {};
  };
  bool ok = true;
  for (size_t at = 0; ok && at < input.size(); at += piece) ok = static_cast<bool>(gz.escrever(input.substr(at, piece), sink));
  o.ok = ok && gz.terminar();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = size_t{data[0]} + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = decompress(input, input.size() + 1);
  const Outcome pieces = decompress(input, piece);
  if (whole.capped || pieces.capped) return 0;
  if (whole.bytes != pieces.bytes || whole.ok != pieces.ok) {
    std::fprintf(stderr, "cftv_gzip_em_fluxo_fuzz: pieces of %zu give another result than the whole stream\n", piece);
    std::abort();
  }
  return 0;
}
