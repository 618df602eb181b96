/*
 * Turns the text ffmpeg prints about an input into a measure, then decides whether that measure is
 * a video. medir_video runs the program and hands its text to ler_descricao_do_ffmpeg, which walks
 * it line by line and passes the duration and stream lines to small readers that fill one shared
 * MedidaDoVideo. Size, duration and bit rate stay absent when their text cannot be read, so a
 * partly understood description still gives the rest. classificar_medida is a separate last step,
 * and ehVideo stays absent until it runs.
 */
#include "cftv/medir_video.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "cftv/execucao_curta.hpp"
#include "cftv/video_pesado.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace zeva::cftv {
namespace {

template <class N>
std::optional<N> inteiro_sem_sinal(std::string_view s) {
  // Only one "+" is dropped: "+25" gives 25, while "++25" and "-25" fail the digit check below. A
  // value too large for N is refused by from_chars, not wrapped.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  N v = 0;
  auto [fim, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || fim != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal number as a strict reader of numbers takes it: one optional sign, no spaces.
std::optional<double> real(std::string_view s) {
  // from_chars takes no leading "+", so it is removed first, except before a second sign: "+-5"
  // stays whole and is refused.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0;
  auto [fim, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || fim != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The words are views into `s`, so the text behind it must outlive them.
std::vector<std::string_view> palavras(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view primeira_palavra(std::string_view s) {
  auto p = palavras(s);
  return p.empty() ? std::string_view() : p.front();
}

// Splits at the commas that stand outside parentheses and square brackets, trimming each part.
std::vector<std::string_view> partes_do_stream(std::string_view s) {
  // "h264 (High), yuv420p(tv, bt709), 1920x1080" gives three parts, because the comma inside the
  // parentheses does not split. A stray closing bracket is ignored, and even an empty text gives
  // one part, so callers may read the first without a check.
  std::vector<std::string_view> out;
  int nivel = 0;
  size_t inicio = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(' || c == '[') {
      ++nivel;
    } else if ((c == ')' || c == ']') && nivel > 0) {
      --nivel;
    } else if (c == ',' && nivel == 0) {
      out.push_back(trim_ws(s.substr(inicio, i - inicio)));
      inicio = i + 1;
    }
  }
  out.push_back(trim_ws(s.substr(inicio)));
  return out;
}

void ler_duracao(std::string_view resto, MedidaDoVideo& m) {
  const std::string_view texto = trim_ws(resto.substr(0, resto.find(',')));
  std::vector<std::string_view> partes;
  size_t i = 0;
  for (;;) {
    const size_t dp = texto.find(':', i);
    partes.push_back(texto.substr(i, dp == std::string_view::npos ? std::string_view::npos : dp - i));
    if (dp == std::string_view::npos) break;
    i = dp + 1;
  }
  // "00:01:30.50" gives 0 * 3600 + 1 * 60 + 30.5 = 90.5 seconds; "N/A" is a single part and leaves
  // the duration absent.
  if (partes.size() != 3) return;
  auto h = real(partes[0]), min = real(partes[1]), s = real(partes[2]);
  if (!h || !min || !s) return;
  const double total = *h * 3600 + *min * 60 + *s;
  // from_chars also reads "inf" and "nan", which this check keeps out.
  if (std::isfinite(total) && total >= 0) m.duracaoS = total;
}

void ler_bitrate(std::string_view resto, MedidaDoVideo& m) {
  const size_t at = resto.find("bitrate: ");
  if (at == std::string_view::npos) return;
  const auto campos = palavras(resto.substr(at + 9));
  if (campos.size() < 2 || campos[1] != "kb/s") return;
  const auto kb = inteiro_sem_sinal<uint64_t>(campos[0]);
  // The bound keeps the multiplication below from overflowing; "1205 kb/s" becomes 1205000.
  if (!kb || *kb == 0 || *kb > std::numeric_limits<uint64_t>::max() / 1000) return;
  m.bitrate = *kb * 1000;
}

// The line must contain "Video: ", which the caller has checked: the search result is used without
// a test.
void ler_stream_de_video(std::string_view linha, MedidaDoVideo& m) {
  const auto partes = partes_do_stream(linha.substr(linha.find("Video: ") + 7));
  if (auto codec = primeira_palavra(partes[0]); !codec.empty()) m.codecDeVideo = std::string(codec);
  if (partes.size() < 2) return;
  const std::string_view pixel = partes[1].substr(0, partes[1].find_first_of(" ("));
  // Without a pixel format the picture size may stand in second place, so a text that reads as a
  // size is not kept as the format.
  if (!pixel.empty() && !ler_tamanho(pixel)) m.pixel = std::string(pixel);
  for (size_t i = 1; i < partes.size(); ++i) {
    // Only the first word of each part is tried, so "1920x1080 [SAR 1:1 DAR 16:9]" still gives the
    // size.
    if (auto t = ler_tamanho(primeira_palavra(partes[i]))) {
      m.largura = t->first;
      m.altura = t->second;
      return;
    }
  }
}

void ler_stream_de_audio(std::string_view linha, MedidaDoVideo& m) {
  const std::string_view resto = linha.substr(linha.find("Audio: ") + 7);
  const std::string_view codec = resto.substr(0, resto.find_first_of(", "));
  // The placeholder also marks the audio as found, so later audio streams do not replace it.
  m.codecDeAudio = codec.empty() ? std::string("desconhecido") : std::string(codec);
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> ler_tamanho(std::string_view texto) {
  const size_t x = texto.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto l = inteiro_sem_sinal<uint32_t>(texto.substr(0, x));
  const auto a = inteiro_sem_sinal<uint32_t>(texto.substr(x + 1));
  // The zero check also refuses hexadecimal text such as "0x31637661", whose left side reads as 0.
  if (!l || !a || *l == 0 || *a == 0) return std::nullopt;
  return std::pair{*l, *a};
}

MedidaDoVideo ler_descricao_do_ffmpeg(std::string_view bruto) {
  const std::string texto = utf8_lossy(bruto);
  MedidaDoVideo m;
  bool leu_duracao = false;
  size_t i = 0;
  // The last line may lack a newline: `fim` then becomes the text's size and `i` passes it, which
  // ends the loop.
  while (i <= texto.size()) {
    size_t fim = texto.find('\n', i);
    if (fim == std::string::npos) fim = texto.size();
    const std::string_view linha = trim_ws(std::string_view(texto).substr(i, fim - i));
    i = fim + 1;

    if (!m.formato && linha.starts_with("Input #0, ")) {
      // "Input #0, mov,mp4,m4a, from 'a.mp4':" gives "mov,mp4,m4a"; the search for ", from " keeps
      // the commas inside the container list.
      const auto resto = linha.substr(10);
      if (const size_t de = resto.find(", from "); de != std::string_view::npos) m.formato = std::string(resto.substr(0, de));
    }
    if (!leu_duracao && linha.starts_with("Duration: ")) {
      // Set before reading, so the first such line is the only one used, even when its duration is
      // "N/A".
      leu_duracao = true;
      ler_duracao(linha.substr(10), m);
      ler_bitrate(linha.substr(10), m);
    }
    if (!linha.starts_with("Stream #0:")) continue;
    if (linha.find("Video: ") != std::string_view::npos) {
      // Cover art is listed as a video stream. Skipping it keeps a song with a cover from counting
      // as video, and lets a real video stream further down still be read.
      if (!m.codecDeVideo && linha.find("(attached pic)") == std::string_view::npos) ler_stream_de_video(linha, m);
    } else if (linha.find("Audio: ") != std::string_view::npos) {
      if (!m.codecDeAudio) ler_stream_de_audio(linha, m);
    }
  }
  return m;
}

MedidaDoVideo medir_video(const std::filesystem::path& ffmpeg, const std::filesystem::path& arquivo) {
  // "-nostdin" keeps ffmpeg from reading the standard input it would otherwise take commands from.
  auto descricao = rodar_e_capturar(ffmpeg, {"-hide_banner", "-nostdin", "-i", arquivo.native()}, Capturar::Erro);
  if (!descricao) {
    logf(Level::Warn, kLogVideoPesado, "[video-pesado] a sonda não rodou: {}", descricao.error());
    return {};
  }
  return ler_descricao_do_ffmpeg(*descricao);
}

MedidaDoVideo classificar_medida(MedidaDoVideo m) {
  const std::string formato = m.formato.value_or("");
  // An absent duration does not disqualify the file; one read as 0 does. The suffix test catches
  // containers such as "png_pipe", and the "image2" prefix also covers "image2pipe".
  const bool nao_e_video = !m.codecDeVideo || formato.starts_with("image2") || formato.ends_with("_pipe") ||
                           formato == "gif" || (m.duracaoS && !(*m.duracaoS > 0));
  if (nao_e_video) {
    MedidaDoVideo vazia;
    vazia.ehVideo = false;
    return vazia;
  }
  m.ehVideo = true;
  return m;
}

}  // namespace zeva::cftv
