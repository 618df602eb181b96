#include "cftv/conexao_tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"

namespace zeva::cftv {

std::string FalhaDeConexao::texto() const { return os_error_text(erro); }

Result<UniqueFd, FalhaDeConexao> conectar_tcp(const DestinoTcp& destino, std::chrono::milliseconds limite,
                                              const Discador& discador) {
  const DestinoTcp alvo = discador ? discador(destino) : destino;
  auto falha = [](int e) { return unexpected(FalhaDeConexao{e}); };

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (alvo.endereco.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(alvo.porta);
    std::memcpy(&in.sin_addr, alvo.endereco.bytes().data(), 4);
    std::memcpy(&ss, &in, sizeof in);
    len = sizeof in;
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(alvo.porta);
    std::memcpy(&in6.sin6_addr, alvo.endereco.bytes().data(), 16);
    std::memcpy(&ss, &in6, sizeof in6);
    len = sizeof in6;
  }

  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return falha(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return falha(errno);
    // Waits for the handshake until the whole limit has passed on this clock: poll counts whole
    // milliseconds and may wake a fraction early, so what is left is rounded up and the wait goes on
    // until the deadline. EINTR restarts the wait with what is left.
    const auto fim = std::chrono::steady_clock::now() + limite;
    for (;;) {
      const auto agora = std::chrono::steady_clock::now();
      if (agora >= fim) return falha(ETIMEDOUT);
      const auto resta = std::chrono::ceil<std::chrono::milliseconds>(fim - agora);
      pollfd p{fd.get(), POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(resta.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return falha(errno);
      if (n == 0) continue;
      break;
    }
    int erro = 0;
    socklen_t elen = sizeof erro;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &erro, &elen) != 0) return falha(errno);
    if (erro != 0) return falha(erro);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return falha(errno);
  return fd;
}

}  // namespace zeva::cftv
