// The frames of a write-ahead log ("-wal"), checked the way SQLite's own recovery checks them: a
// 32-byte header (magic, format version, page size, salts, checksum), then frames of a 24-byte header
// and one page each, every frame carrying the running checksum of the log so far. SQLite reads a
// log up to its first frame that fails the check and silently ignores the rest, so a damaged log
// would lose every change after the damage without a word; the merge reads the log here first and
// refuses a damaged one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>

#include "core/result.hpp"

namespace zeva::celular {

struct QuadrosDoWal {
  uint32_t tamanho_da_pagina = 0;
  uint64_t validos = 0;      // frames of the log's generation whose checksums hold, in order
  uint64_t confirmados = 0;  // of those, up to the last commit frame: what a checkpoint takes in
};

// Reads a log from its first byte. Fails with "-wal danificado: cabeçalho inválido" when the header
// is not a log's or fails its checksum, with "-wal danificado: o quadro {n} não confere com a soma
// de verificação" (n counting from 1) when a frame of the log's generation (the header's salts) has a
// page number 0 or fails its checksum, and with "-wal danificado: o arquivo termina no meio do quadro
// {n}" when the log is not its header followed by whole frames (a copy cut short). A frame with other
// salts is left from an earlier generation and ends the log's frames, as it does for SQLite. An empty
// stream is a log without frames.
Result<QuadrosDoWal> ler_quadros_do_wal(std::istream& in);
// The same on a file; its open error's text when it cannot be read.
Result<QuadrosDoWal> ler_quadros_do_wal(const std::filesystem::path& arquivo);

}  // namespace zeva::celular
