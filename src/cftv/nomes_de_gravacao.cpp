/*
 * Checks, orders and builds recording names by character tests and arithmetic alone, without
 * looking at the disk. The sort key relies on the layout that nome_hls_valido admits, so names are
 * checked before they are sorted.
 */
#include "cftv/nomes_de_gravacao.hpp"

#include <fmt/format.h>

namespace zeva::cftv {
namespace {

bool so_digitos(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The number of a name that passed nome_hls_valido as a segment (at most 9 digits: no overflow).
uint64_t numero_do_segmento(std::string_view nome) {
  uint64_t n = 0;
  // Below six characters size() - 6 would wrap around. "index.m3u8" also reaches the loop: its
  // middle, "ex.m", has no digit, so it counts as 0.
  if (nome.size() < 6) return 0;
  for (char c : nome.substr(3, nome.size() - 6))
    if (c >= '0' && c <= '9') n = n * 10 + static_cast<uint64_t>(c - '0');
  return n;
}

}  // namespace

std::filesystem::path pasta_da_camera(const std::filesystem::path& base, int64_t camera_id) {
  return base / fmt::format("cam-{}", camera_id);
}

bool nome_hls_valido(std::string_view nome) {
  if (nome == "index.m3u8") return true;
  if (nome.size() < 7 || nome.size() > 15 || !nome.starts_with("seg") || !nome.ends_with(".ts")) return false;
  return so_digitos(nome.substr(3, nome.size() - 6));
}

bool comparar_segmentos_hls(std::string_view a, std::string_view b) { return numero_do_segmento(a) < numero_do_segmento(b); }

bool nome_de_gravacao_valido(std::string_view nome) {
  // The length test comes first because it keeps nome[10] and both cuts inside the name.
  return nome.size() == 24 && nome.ends_with(".mp4") && nome[10] == '-' && so_digitos(nome.substr(0, 10)) &&
         so_digitos(nome.substr(11, 9));
}

std::string texto_da_data(uint64_t segundos) {
  const uint64_t dias = segundos / 86'400;
  const uint64_t do_dia = segundos % 86'400;
  // Days to a civil date, eras of 400 years (146,097 days) counted from 0000-03-01.
  const uint64_t z = dias + 719'468;
  const uint64_t era = z / 146'097;
  const uint64_t doe = z - era * 146'097;
  // Takes out the leap days already passed before dividing by 365. Day 19,782 has era 5 and doe
  // 8,765, which give yoe 23 and doy 365, then mp 11 and 29 February 2024.
  const uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const uint64_t dia = doy - (153 * mp + 2) / 5 + 1;
  // The year starts in March here, so mp 10 and 11 are January and February, and ano adds one for
  // them.
  const uint64_t mes = mp < 10 ? mp + 3 : mp - 9;
  const uint64_t ano = yoe + era * 400 + (mes <= 2 ? 1 : 0);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", ano, mes, dia, do_dia / 3'600, do_dia % 3'600 / 60, do_dia % 60);
}

std::string escapar_para_padrao_do_ffmpeg(std::string_view texto) {
  std::string out;
  out.reserve(texto.size());
  for (char c : texto) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

}  // namespace zeva::cftv
