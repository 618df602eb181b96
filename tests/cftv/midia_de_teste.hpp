// Media made at test time with the system's ffmpeg (small, low resolution), once per test program,
// in a folder removed at exit: an H.264/AAC MP4, a longer H.264 MP4 whose light copy takes seconds,
// a PNG, a JPEG, an animated GIF and an MP3 with a cover picture.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zeva::cftv::teste {

struct MidiaDeTeste {
  std::filesystem::path ffmpeg;  // the system's
  std::filesystem::path mp4;     // 3 s, 320x240, 25 fps, H.264 + AAC
  std::filesystem::path longo;   // 20 s, 640x360, H.264 only
  std::filesystem::path png, jpg, gif, mp3;

  // None when the system has no ffmpeg (the tests that need it are skipped).
  static const std::optional<MidiaDeTeste>& uma();
};

// The names of the top-level MP4 boxes at the start of a stream or file, as far as they are complete.
std::vector<std::string> caixas(const std::string& s);

// Runs the system's program with these arguments and answers its standard output ("" on failure).
std::string rodar(const std::string& programa, const std::vector<std::string>& argumentos, int* status = nullptr);

}  // namespace zeva::cftv::teste
