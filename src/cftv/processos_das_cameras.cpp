#include "cftv/processos_das_cameras.hpp"

#include <charconv>

namespace zeva::cftv {

std::optional<std::pair<int64_t, std::string>> ler_chave_de_camera(std::string_view chave) {
  const size_t dois_pontos = chave.find(':');
  if (dois_pontos == std::string_view::npos) return std::nullopt;
  std::string_view id = chave.substr(0, dois_pontos);
  // from_chars reads a '-' but not a '+'; a '+' followed by another sign is no number.
  if (!id.empty() && id[0] == '+') {
    id.remove_prefix(1);
    if (!id.empty() && (id[0] == '-' || id[0] == '+')) return std::nullopt;
  }
  int64_t v = 0;
  auto [fim, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (id.empty() || ec != std::errc() || fim != id.data() + id.size()) return std::nullopt;
  return std::make_pair(v, std::string(chave.substr(dois_pontos + 1)));
}

std::vector<ProcessoDeCamera> processos_das_cameras(shell::EstadoCftv& estado) {
  // The camera agent's table of running children ("{cameraId}:{tipo}" -> child) is not part of this
  // build yet: EstadoCftv holds only its lock, so there are no camera children to list. When the table
  // lands, this walks it under `estado.mu`, reads each key with ler_chave_de_camera (skipping keys that
  // do not read) and, under each child's own lock, adds the pid of a child that is present.
  std::lock_guard lk(estado.mu);
  return {};
}

}  // namespace zeva::cftv
