// Short ffmpeg runs that the program waits for in place (the encoder listing, the measuring of a
// file): one standard stream captured whole, the other two on the null device, the exit status not
// looked at. Such a run is not one of the long-lived children: it only ends with the program when
// the program ends first, as every child does.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace zeva::cftv {

enum class Capturar { Saida, Erro };

// The bytes the child wrote on the captured stream until it ended, or the system's text of why it
// could not start.
Result<std::string> rodar_e_capturar(const std::filesystem::path& programa, std::vector<std::string> argumentos,
                                     Capturar qual);

// Reads a descriptor to its end (EINTR retried); a read error ends the text where it stands.
std::string ler_ate_o_fim(int fd);

}  // namespace zeva::cftv
