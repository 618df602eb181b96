// Measuring a video file: ffmpeg is run on it with no output, which makes it describe the input on
// standard error and end; the description is read for the container, the first video and audio
// streams, the picture size, the duration and the bit rate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/record.hpp"

namespace zeva::cftv {

// The answer of `video_medir`. Every key is written; an absent value is null. `ehVideo` is null only
// when there is no ffmpeg.
struct MedidaDoVideo {
  std::optional<bool> ehVideo;
  std::optional<std::string> formato;
  std::optional<std::string> codecDeVideo;
  std::optional<std::string> pixel;
  std::optional<std::string> codecDeAudio;
  std::optional<uint32_t> largura;
  std::optional<uint32_t> altura;
  std::optional<double> duracaoS;
  std::optional<uint64_t> bitrate;

  bool operator==(const MedidaDoVideo&) const = default;
};
constexpr auto record_fields(std::type_identity<MedidaDoVideo>) {
  using M = MedidaDoVideo;
  return std::tuple{field("ehVideo", &M::ehVideo),   field("formato", &M::formato), field("codecDeVideo", &M::codecDeVideo),
                    field("pixel", &M::pixel),       field("codecDeAudio", &M::codecDeAudio),
                    field("largura", &M::largura),   field("altura", &M::altura),   field("duracaoS", &M::duracaoS),
                    field("bitrate", &M::bitrate)};
}

// "1920x1080" -> (1920, 1080): both sides decimal (one optional leading "+"), within 32 bits, above 0.
std::optional<std::pair<uint32_t, uint32_t>> ler_tamanho(std::string_view texto);

// Reads ffmpeg's description of its first input (the text it wrote on standard error). `ehVideo` is
// left absent.
MedidaDoVideo ler_descricao_do_ffmpeg(std::string_view texto);

// Runs ffmpeg on the file and reads its description; never fails (a child that cannot start is
// logged and gives the empty measure).
MedidaDoVideo medir_video(const std::filesystem::path& ffmpeg, const std::filesystem::path& arquivo);

// The answer of `video_medir`: the measure with `ehVideo` true, or the empty measure with `ehVideo`
// false for what is not a video (no video stream, a still-picture or GIF container, no duration).
MedidaDoVideo classificar_medida(MedidaDoVideo medida);

}  // namespace zeva::cftv
