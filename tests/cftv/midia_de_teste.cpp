/*
 * Builds the media files for the tests by driving the system's ffmpeg, and offers small helpers to
 * capture a program's output and to list MP4 boxes. The first call to uma() makes all the files
 * through fazer_tudo, which runs one ffmpeg per file through fazer and rodar; later calls return
 * the same stored result.
 */
#include "midia_de_teste.hpp"

#include <cstdint>
#include <gtest/gtest.h>

#include "cftv/execucao_curta.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace zeva::cftv::teste {
namespace fs = std::filesystem;

std::string rodar(const std::string& programa, const std::vector<std::string>& argumentos, int* status) {
  platform::Command c;
  c.program = programa;
  c.args = argumentos;
  c.out = platform::Stdio::Pipe;
  auto filho = platform::spawn(c);
  // If the program cannot be started, status is left untouched, so callers must give it a failing
  // value beforehand, as fazer does with -1.
  if (!filho) return "";
  UniqueFd out = filho->take_stdout();
  // The pipe is drained before waiting: a child that filled it would block on writing and never
  // exit.
  std::string texto = ler_ate_o_fim(out.get());
  auto st = filho->wait();
  if (status) *status = st && st->code() ? *st->code() : -1;
  return texto;
}

namespace {

bool fazer(const fs::path& ffmpeg, std::vector<std::string> args) {
  // These go before the inputs; -nostdin and -y keep ffmpeg from waiting for an answer at the
  // terminal.
  args.insert(args.begin(), {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
  int status = -1;
  rodar(ffmpeg.string(), args, &status);
  return status == 0;
}

std::optional<MidiaDeTeste> fazer_tudo() {
  auto ffmpeg = platform::find_on_path("ffmpeg");
  if (!ffmpeg) return std::nullopt;
  // Static, so the folder outlives this function and the returned paths stay valid.
  static test::TempDir pasta;
  MidiaDeTeste m;
  m.ffmpeg = *ffmpeg;
  m.mp4 = pasta / "entrega.mp4";
  m.longo = pasta / "longo.mp4";
  m.png = pasta / "quadro.png";
  m.jpg = pasta / "foto.jpg";
  m.gif = pasta / "anima.gif";
  m.mp3 = pasta / "musica.mp3";
  // The chain stops at the first failure, and its order matters: the MP3 takes the PNG made
  // earlier as its cover.
  const bool ok =
      fazer(m.ffmpeg, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
                       "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                       "-c:a", "aac", "-shortest", m.mp4.string()}) &&
      fazer(m.ffmpeg, {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=20", "-c:v", "libx264", "-preset",
                       "ultrafast", "-pix_fmt", "yuv420p", m.longo.string()}) &&
      fazer(m.ffmpeg, {"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1", m.png.string()}) &&
      fazer(m.ffmpeg, {"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1", m.jpg.string()}) &&
      fazer(m.ffmpeg, {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-frames:v", "5", m.gif.string()}) &&
      fazer(m.ffmpeg, {"-f", "lavfi", "-i", "sine=duration=1", "-i", m.png.string(), "-map", "0", "-map", "1", "-c:a",
                       "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic", "-id3v2_version", "3", m.mp3.string()});
  if (!ok) {
    // A failed ffmpeg marks the running test as failed, whereas a missing one merely returns
    // nothing.
    ADD_FAILURE() << "the test media could not be made with " << m.ffmpeg;
    return std::nullopt;
  }
  return m;
}

}  // namespace

const std::optional<MidiaDeTeste>& MidiaDeTeste::uma() {
  static const std::optional<MidiaDeTeste> m = fazer_tudo();
  return m;
}

std::vector<std::string> caixas(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i + 8 <= s.size()) {
    // The size is big-endian; going through uint8_t keeps bytes from 0x80 up from being
    // sign-extended.
    const uint32_t n = (uint32_t(uint8_t(s[i])) << 24) | (uint32_t(uint8_t(s[i + 1])) << 16) |
                       (uint32_t(uint8_t(s[i + 2])) << 8) | uint32_t(uint8_t(s[i + 3]));
    // The size includes the 8-byte header, so a smaller one cannot advance properly. In 32 bytes,
    // a 24-byte ftyp is listed, then a box claiming 100 bytes at offset 24 ends the walk.
    if (n < 8 || i + n > s.size()) break;
    out.push_back(s.substr(i + 4, 4));
    i += n;
  }
  return out;
}

}  // namespace zeva::cftv::teste
