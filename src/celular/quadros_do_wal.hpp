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

// Reads a log from its first byte. The frames SQLite takes in are counted by its own rule: from the
// first frame on, each must carry the header's salts, a page number other than 0 and the running
// checksum of the log so far; the first frame that does not ends them, and only those up to the last
// commit frame among them count. A log in which frames SQLite would skip still belong to the log's
// generation is damaged: taking it in would lose what those frames carry without a word. Fails
// with "-wal danificado: cabeçalho inválido" when the header is not a log's or fails its checksum,
// with "-wal danificado: o quadro {n} não confere com a soma de verificação" (n counting from 1) when
// a frame with the header's salts has a page number 0 or fails its checksum, with "-wal danificado:
// o quadro {n} traz outro sal que o cabeçalho" when a frame whose checksum continues the log's
// carries other salts, with "-wal danificado: o quadro {n} vem depois de um quadro antigo" when a
// frame with the header's salts follows one left from an earlier generation, and with "-wal
// danificado: o arquivo termina no meio do quadro {n}" when the log is not its header followed by
// whole frames (a copy cut short). A frame with other salts whose checksum does not continue the
// log's is left from before the log was last restarted: it and every frame after it (all of older
// generations) end the log, as they do for SQLite. An empty stream is a log without frames.
Result<QuadrosDoWal> ler_quadros_do_wal(std::istream& in);
// The same on a file; its open error's text when it cannot be read.
Result<QuadrosDoWal> ler_quadros_do_wal(const std::filesystem::path& arquivo);

}  // namespace zeva::celular
