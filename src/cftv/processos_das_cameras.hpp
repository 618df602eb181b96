// The camera children as the monitor and the governor see them: camera id, process id and kind of
// every running ffmpeg child recorded in the camera agent's state (EstadoCftv), whose entries are keyed
// "{cameraId}:{tipo}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/states.hpp"

namespace zeva::cftv {

struct ProcessoDeCamera {
  int64_t camera_id = 0;
  uint32_t pid = 0;
  std::string tipo;  // "hls", "gravar", "nuvem" or "vivo"
};

// Reads an entry key back: the text before the first ':' as a signed 64-bit decimal with an optional
// leading '+' or '-', and the text after it as the kind. None for a key without ':' or whose id does
// not read.
std::optional<std::pair<int64_t, std::string>> ler_chave_de_camera(std::string_view chave);

// The running camera children, in the state's order. Takes the state's lock (and each child's): a
// caller that holds the monitor's subscription lock may call it, never the other way round.
std::vector<ProcessoDeCamera> processos_das_cameras(shell::EstadoCftv& estado);

}  // namespace zeva::cftv
