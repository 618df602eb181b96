// Measuring: ffmpeg's description of an input read line by line (canned descriptions), and
// `video_medir` through the command path on media made by the real ffmpeg: a video with its
// duration, size and streams; pictures, a GIF and an MP3 with a cover that are not videos; the
// refusal of a path that was not picked, and the answer without ffmpeg.
#include <gtest/gtest.h>

#include <cmath>

#include "app_de_video.hpp"
#include "cftv/medir_video.hpp"
#include "midia_de_teste.hpp"

namespace zeva::cftv {
namespace {

using teste::AppDeVideo;
using teste::MidiaDeTeste;

// The canned text carries lines that must not win: a second audio stream (mp3) and a second
// Duration of one second come after the real ones, and the first of each has to be kept. The codec
// and the pixel format are cut before their parentheses, whose inner commas must not shift the
// search for the size. One line ends in CRLF, which must not disturb the reading.
TEST(MedirVideo, TheDescriptionOfAnOrdinaryMp4) {
  const char* texto =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'C:\\Entrega\\ep1.mp4':\n"
      "  Metadata:\n"
      "    major_brand     : isom\n"
      "  Duration: 00:01:05.50, start: 0.000000, bitrate: 5120 kb/s\n"
      "  Stream #0:0(und): Video: h264 (High), yuv420p(tv, bt709, progressive), 1920x1080 [SAR 1:1 DAR 16:9], 4990 kb/s, "
      "29.97 fps\r\n"
      "  Stream #0:1(und): Audio: aac (LC), 48000 Hz, stereo\n"
      "  Stream #0:2(und): Audio: mp3, 44100 Hz, mono\n"
      "  Duration: 00:00:01.00, start: 0.000000, bitrate: 1 kb/s\n"
      "At least one output file must be specified\n";
  // ehVideo stays unset here because the reader only extracts fields; the verdict comes from
  // classificar_medida.
  MedidaDoVideo esperado;
  esperado.formato = "mov,mp4,m4a,3gp,3g2,mj2";
  esperado.codecDeVideo = "h264";
  esperado.pixel = "yuv420p";
  esperado.codecDeAudio = "aac";
  esperado.largura = 1920;
  esperado.altura = 1080;
  // 00:01:05.50 is 60 + 5.5 seconds.
  esperado.duracaoS = 65.5;
  // The text says 5120 kb/s and the field holds bits per second, so 5120 * 1000.
  esperado.bitrate = 5120000;
  const auto m = ler_descricao_do_ffmpeg(texto);
  EXPECT_EQ(m, esperado);
  auto classificada = esperado;
  // For a real video, classifying adds the verdict and leaves every measured field as it was.
  classificada.ehVideo = true;
  EXPECT_EQ(classificar_medida(m), classificada);
}

// Each case starts from an empty measure and sets just the fields the text can give, so a field
// that is wrongly filled fails the comparison as surely as a missing one.
TEST(MedirVideo, LinesThatGiveLittleOrNothing) {
  struct Caso {
    std::string texto;
    std::function<void(MedidaDoVideo&)> esperado;
  };
  // Unreadable values leave their own field unset without spoiling the rest of the line:
  // 18446744073709552 kb/s times 1000 no longer fits in 64 bits, so the bitrate is dropped while
  // the 3 s duration stays. A cover marked as an attached picture does not count as a video
  // stream, and bytes that are not UTF-8 in the file name do not stop the format from being read.
  const Caso casos[] = {
      {"Input #0, matroska,webm, from 'a.mkv':\n  Duration: N/A, bitrate: N/A\n  Stream #0:0: Video: vp9, yuv420p, 640x360\n",
       [](MedidaDoVideo& m) {
         m.formato = "matroska,webm";
         m.codecDeVideo = "vp9";
         m.pixel = "yuv420p";
         m.largura = 640;
         m.altura = 360;
       }},
      // A codec with no pixel format shown: the size is the second part.
      {"Stream #0:0: Video: rawvideo, 320x240, 25 fps\n",
       [](MedidaDoVideo& m) {
         m.codecDeVideo = "rawvideo";
         m.largura = 320;
         m.altura = 240;
       }},
      {"Input #0, avi from 'x.avi':\nStream #1:0: Video: h264, yuv420p, 64x64\nStream #0:0: Audio: , 8000 Hz\n",
       [](MedidaDoVideo& m) { m.codecDeAudio = "desconhecido"; }},
      {"Duration: 01:00:00.00, bitrate: +7 kb/s\nDuration: 00:00:02.00, start: 0.000000, bitrate: 9 kb/s\n",
       [](MedidaDoVideo& m) {
         // The first Duration line wins even though it has no start field; 01:00:00.00 gives 3600
         // s, and the explicit plus sign in the bitrate is accepted, giving 7 * 1000.
         m.duracaoS = 3600;
         m.bitrate = 7000;
       }},
      {"Duration: 00:00:1x.00, start: 0, bitrate: 0 kb/s\n", [](MedidaDoVideo&) {}},
      {"Duration: 00:00:03.00, bitrate: 18446744073709552 kb/s\n", [](MedidaDoVideo& m) { m.duracaoS = 3; }},
      {"Duration: 00:10, bitrate: 12 mb/s\n", [](MedidaDoVideo&) {}},
      {"Stream #0:0: Video: h264, yuv420p, 0x480, 4294967296x2\n",
       [](MedidaDoVideo& m) {
         // Neither size candidate is usable: 0x480 has a zero side and 4294967296 is one past the
         // 32-bit maximum. The codec and pixel format are still kept.
         m.codecDeVideo = "h264";
         m.pixel = "yuv420p";
       }},
      {"Stream #0:1: Video: png, rgb24(pc), 600x600 [SAR 1:1 DAR 1:1], 90k tbr (attached pic)\n"
       "Stream #0:0: Audio: mp3, 44100 Hz\n",
       [](MedidaDoVideo& m) { m.codecDeAudio = "mp3"; }},
      {std::string("Input #0, mp3, from '\xff\xfe.mp3':\n"), [](MedidaDoVideo& m) { m.formato = "mp3"; }},
  };
  for (const auto& c : casos) {
    MedidaDoVideo esperado;
    c.esperado(esperado);
    EXPECT_EQ(ler_descricao_do_ffmpeg(c.texto), esperado) << c.texto;
  }
  // A size is two positive 32-bit numbers around a lower-case x, each with at most one leading
  // plus sign; spaces, a third number or a missing side refuse the whole text.
  for (const char* t : {"1920x1080", "+1x+1"}) EXPECT_TRUE(ler_tamanho(t)) << t;
  for (const char* t : {"1920X1080", "0x1", "1x", "x1", "-1x2", "1x2x3", "1 x2", "++1x1", "4294967296x1"})
    EXPECT_FALSE(ler_tamanho(t)) << t;
}

TEST(MedirVideo, WhatIsNotAVideo) {
  MedidaDoVideo video;
  video.formato = "mov,mp4,m4a,3gp,3g2,mj2";
  video.codecDeVideo = "h264";
  video.duracaoS = 1;
  EXPECT_EQ(classificar_medida(video).ehVideo, true);
  // An absent duration differs from a duration of zero: the first still counts as a video, the
  // second is among the refusals below.
  video.duracaoS.reset();
  EXPECT_EQ(classificar_medida(video).ehVideo, true) << "an unknown duration is no reason";

  // Each change alone must be enough to refuse, so each is applied to a fresh copy of a measure
  // that would otherwise pass.
  const std::function<void(MedidaDoVideo&)> nao[] = {
      [](MedidaDoVideo& m) { m.codecDeVideo.reset(); }, [](MedidaDoVideo& m) { m.formato = "image2"; },
      [](MedidaDoVideo& m) { m.formato = "png_pipe"; }, [](MedidaDoVideo& m) { m.formato = "gif"; },
      [](MedidaDoVideo& m) { m.duracaoS = 0.0; }};
  for (const auto& mudar : nao) {
    MedidaDoVideo m = video;
    mudar(m);
    // A refusal also clears what was measured: only ehVideo = false remains, with no format, codec
    // or duration left over.
    MedidaDoVideo vazia;
    vazia.ehVideo = false;
    EXPECT_EQ(classificar_medida(m), vazia);
  }
}

TEST(MedirVideo, RealMediaThroughTheCommand) {
  const auto& midia = MidiaDeTeste::uma();
  if (!midia) GTEST_SKIP() << "no ffmpeg on this system";
  AppDeVideo app(midia->ffmpeg);

  // Picking the file has to come before measuring it, since the command refuses a path that was
  // not picked.
  ASSERT_FALSE(app.escolher(midia->mp4).is_error());
  auto r = app.chamar("video_medir", {{"caminho", midia->mp4.string()}});
  ASSERT_FALSE(r.is_error()) << r.error;
  const Json& j = r.json;
  std::vector<std::string> chaves;
  for (const auto& [k, v] : j.items()) chaves.push_back(k);
  // The vectors are compared in order, so this fixes the order of the keys in the answer as well
  // as their names.
  EXPECT_EQ(chaves, (std::vector<std::string>{"ehVideo", "formato", "codecDeVideo", "pixel", "codecDeAudio", "largura",
                                              "altura", "duracaoS", "bitrate"}));
  EXPECT_EQ(j["ehVideo"], true);
  EXPECT_EQ(j["formato"], "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(j["codecDeVideo"], "h264");
  EXPECT_EQ(j["pixel"], "yuv420p");
  EXPECT_EQ(j["codecDeAudio"], "aac");
  EXPECT_EQ(j["largura"], 320);
  EXPECT_EQ(j["altura"], 240);
  // Encoding and the container can shift the length slightly from the requested 3 s, so 2.9 to 3.1
  // is accepted; the bitrate depends on the encoder, so it need only be present and positive.
  EXPECT_NEAR(j["duracaoS"].get<double>(), 3.0, 0.1);
  EXPECT_GT(j["bitrate"].get<uint64_t>(), 0u);

  for (const auto& p : {midia->png, midia->jpg, midia->gif, midia->mp3}) {
    ASSERT_FALSE(app.escolher(p).is_error()) << p;
    auto nao = app.chamar("video_medir", {{"caminho", p.string()}});
    ASSERT_FALSE(nao.is_error()) << nao.error;
    // The expected answer keeps all the keys of an empty measure and changes only the verdict, so
    // the picture's size or the MP3's codec must not leak through.
    Json vazia = to_json(MedidaDoVideo{});
    vazia["ehVideo"] = false;
    EXPECT_EQ(nao.json, vazia) << p;
  }

  // A file ffmpeg cannot read is no error either; a path never picked is refused.
  const auto texto = app.pasta() / "notas.txt";
  test::write_file(texto, "não é vídeo");
  ASSERT_FALSE(app.escolher(texto).is_error());
  EXPECT_EQ(app.chamar("video_medir", {{"caminho", texto.string()}}).json["ehVideo"], false);
  // This path lies in the same folder as a picked file, which shows that picking one file does not
  // authorise its neighbours.
  auto recusado = app.chamar("video_medir", {{"caminho", (app.pasta() / "outro.mp4").string()}});
  EXPECT_EQ(recusado.error, "arquivo não autorizado: escolha-o de novo");
  EXPECT_EQ(app.chamar("video_medir", Json::object()).error,
            "invalid args `caminho` for command `video_medir`: command video_medir missing required key caminho");
}

// ehVideo has three states: true, false for something measured and refused, and null when nothing
// could be measured. A missing ffmpeg must give null, not false, and must not be an error.
TEST(MedirVideo, WithoutFfmpegTheAnswerIsNull) {
  AppDeVideo app(std::nullopt);
  test::TempDir d;
  test::write_file(d / "a.mp4", "x");
  ASSERT_FALSE(app.escolher(d / "a.mp4").is_error());
  auto r = app.chamar("video_medir", {{"caminho", (d / "a.mp4").string()}});
  ASSERT_FALSE(r.is_error()) << r.error;
  EXPECT_EQ(r.json, to_json(MedidaDoVideo{}));
  EXPECT_TRUE(r.json["ehVideo"].is_null());
}

}  // namespace
}  // namespace zeva::cftv
