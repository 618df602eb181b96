// The installation identity of the camera agent: a stable identifier of this user's application-data
// folder on this computer, made once, kept in the file "cftv-instalacao" of that folder and remembered
// by the process after the first call. The file is replaced by a rename, so a crash never leaves a
// half-written identifier behind.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace zeva::cftv {

inline constexpr std::string_view kArquivoDaIdentidade = "cftv-instalacao";
// A text read back counts when it is at least this long after trimming white space.
inline constexpr size_t kIdentidadeMinima = 32;

// A new identifier: 64 lower-case hexadecimal digits, four SipHash-1-3 values each under its own
// random key from the system's generator, over its index and the time in nanoseconds.
std::string nova_identidade();

class IdentidadeDaInstalacao {
 public:
  // The remembered identifier; else the file's (creating the folder), else a new one written to the
  // file. The error is the system's text of the folder creation or the write, and then nothing is
  // remembered. The lock is held throughout, so concurrent first calls write one identifier.
  Result<std::string> obter(const std::filesystem::path& dados);

  // The program's, for the whole process.
  static IdentidadeDaInstalacao& do_programa();

 private:
  std::mutex mu_;
  std::optional<std::string> guardada_;
};

}  // namespace zeva::cftv
