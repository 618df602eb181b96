#include "celular/quadros_do_wal.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"

namespace zeva::celular {
namespace {

constexpr size_t kCabecalho = 32;
constexpr size_t kCabecalhoDoQuadro = 24;
constexpr uint32_t kMagia = 0x377f0682;  // the low bit chooses the byte order of the checksum words
constexpr uint32_t kVersao = 3007000;
constexpr std::string_view kCabecalhoInvalido = "-wal danificado: cabeçalho inválido";

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint32_t le32(const uint8_t* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[0]};
}

// The log's running checksum over `n` bytes (a multiple of 8), continued from `s`.
struct Soma {
  bool big_endian = true;
  uint32_t s0 = 0, s1 = 0;
  void somar(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      s0 += (big_endian ? be32(p + i) : le32(p + i)) + s1;
      s1 += (big_endian ? be32(p + i + 4) : le32(p + i + 4)) + s0;
    }
  }
  bool confere(const uint8_t* guardada) const { return s0 == be32(guardada) && s1 == be32(guardada + 4); }
};

}  // namespace

Result<QuadrosDoWal> ler_quadros_do_wal(std::istream& in) {
  QuadrosDoWal q;
  std::array<uint8_t, kCabecalho> cabecalho{};
  in.read(reinterpret_cast<char*>(cabecalho.data()), cabecalho.size());
  if (in.gcount() == 0) return q;
  if (in.gcount() != static_cast<std::streamsize>(cabecalho.size())) return fail(std::string(kCabecalhoInvalido));

  const uint32_t magia = be32(&cabecalho[0]);
  const uint32_t pagina = be32(&cabecalho[8]);
  if ((magia & ~1u) != kMagia || be32(&cabecalho[4]) != kVersao || pagina < 512 || pagina > 65536 ||
      (pagina & (pagina - 1)) != 0)
    return fail(std::string(kCabecalhoInvalido));
  Soma soma{(magia & 1u) != 0};
  soma.somar(cabecalho.data(), 24);
  if (!soma.confere(&cabecalho[24])) return fail(std::string(kCabecalhoInvalido));
  q.tamanho_da_pagina = pagina;

  std::vector<uint8_t> quadro(kCabecalhoDoQuadro + pagina);
  bool geracao_acabou = false;
  for (uint64_t n = 1;; ++n) {
    in.read(reinterpret_cast<char*>(quadro.data()), static_cast<std::streamsize>(quadro.size()));
    const auto lidos = static_cast<size_t>(in.gcount());
    if (lidos == 0) break;
    // SQLite would stop quietly at a frame cut short, and take in nothing of a transaction whose
    // commit frame was cut away: the log was not copied whole.
    if (lidos != quadro.size()) return fail(fmt::format("-wal danificado: o arquivo termina no meio do quadro {}", n));
    const bool sal_do_cabecalho = std::equal(&quadro[8], &quadro[16], &cabecalho[16]);
    if (geracao_acabou) {
      // After a restart the log is written again from its first frame on, so a frame of the
      // header's generation never lies behind an older one: SQLite, which stops at the older
      // one, would never reach it.
      if (sal_do_cabecalho) return fail(fmt::format("-wal danificado: o quadro {} vem depois de um quadro antigo", n));
      continue;
    }
    // The salts are outside the checksum: whether the frame continues the log's chain says whether
    // it belongs to the log whatever its salts say.
    Soma seguinte = soma;
    seguinte.somar(quadro.data(), 8);
    seguinte.somar(quadro.data() + kCabecalhoDoQuadro, pagina);
    const bool encadeado = be32(&quadro[0]) != 0 && seguinte.confere(&quadro[16]);
    if (!sal_do_cabecalho) {
      if (encadeado) return fail(fmt::format("-wal danificado: o quadro {} traz outro sal que o cabeçalho", n));
      // Left from before the log was last restarted: the log's frames end here.
      geracao_acabou = true;
      continue;
    }
    if (!encadeado)
      return fail(fmt::format("-wal danificado: o quadro {} não confere com a soma de verificação", n));
    soma = seguinte;
    ++q.validos;
    if (be32(&quadro[4]) != 0) q.confirmados = q.validos;  // a commit frame holds the database's size
  }
  return q;
}

Result<QuadrosDoWal> ler_quadros_do_wal(const std::filesystem::path& arquivo) {
  std::ifstream in(arquivo, std::ios::binary);
  if (!in) return fail(last_os_error("open"));
  return ler_quadros_do_wal(in);
}

}  // namespace zeva::celular
