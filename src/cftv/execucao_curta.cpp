#include "cftv/execucao_curta.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/process.hpp"

namespace zeva::cftv {

std::string ler_ate_o_fim(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> rodar_e_capturar(const std::filesystem::path& programa, std::vector<std::string> argumentos,
                                     Capturar qual) {
  platform::Command cmd;
  cmd.program = programa;
  cmd.args = std::move(argumentos);
  (qual == Capturar::Saida ? cmd.out : cmd.err) = platform::Stdio::Pipe;
  auto filho = TRY(platform::spawn(cmd));
  UniqueFd pipe = qual == Capturar::Saida ? filho.take_stdout() : filho.take_stderr();
  std::string texto = pipe ? ler_ate_o_fim(pipe.get()) : std::string();
  pipe.reset();
  // The status says nothing here (ffmpeg ends with an error after describing an input); a child that
  // cannot be waited for is left to the reaper.
  (void)filho.wait();
  return texto;
}

}  // namespace zeva::cftv
