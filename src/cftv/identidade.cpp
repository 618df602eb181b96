#include "cftv/identidade.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "cftv/contexto_de_camera.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "shell/modules/stored_file.hpp"

namespace zeva::cftv {
namespace fs = std::filesystem;
namespace {

void le_bytes(uint8_t* out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// SipHash-1-3 of `dados` under the 16-byte key (k0 then k1, each little-endian), as a 64-bit value.
uint64_t siphash13(const std::array<uint8_t, 16>& chave, const uint8_t* dados, size_t n) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_SIPHASH, nullptr),
                                                        &EVP_MAC_free);
  if (!mac) invariant_failed("SipHash is not available");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
  unsigned int c = 1, d = 3;
  size_t tamanho = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &tamanho),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d), OSSL_PARAM_construct_end()};
  uint8_t saida[8];
  size_t escrito = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), chave.data(), chave.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), dados, n) != 1 || EVP_MAC_final(ctx.get(), saida, &escrito, sizeof saida) != 1 ||
      escrito != 8)
    invariant_failed("SipHash failed");
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | saida[i];
  return v;
}

std::array<uint8_t, 16> chave_aleatoria() {
  std::array<uint8_t, 16> k{};
  size_t lidos = 0;
  while (lidos < k.size()) {
    const ssize_t n = ::getrandom(k.data() + lidos, k.size() - lidos, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) invariant_failed("getrandom failed");
    lidos += static_cast<size_t>(n);
  }
  return k;
}

// The file's text, when it is UTF-8. Read as every stored file of the program is: a file that is no
// regular file, or larger than a record may be, is set aside and a new identifier takes its place.
std::optional<std::string> ler_identidade(const fs::path& arquivo) {
  auto texto = shell::read_stored_file(arquivo, shell::kStoredRecordCap);
  if (!texto || !is_utf8(*texto)) return std::nullopt;
  return std::string(trim_ws(*texto));
}

// Every byte, or the system's text of the failure.
Result<void> escrever_tudo(int fd, std::string_view texto) {
  while (!texto.empty()) {
    const ssize_t n = ::write(fd, texto.data(), texto.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    texto.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Written beside the file under a name of its own, synced, then renamed over it.
Result<void> gravar_identidade(const fs::path& arquivo, const std::string& identidade) {
  std::string temporario = arquivo.string() + ".tmp-XXXXXX";
  const int bruto = ::mkostemp(temporario.data(), O_CLOEXEC);
  if (bruto < 0) return fail(os_error_text(errno));
  UniqueFd fd(bruto);
  auto feito = escrever_tudo(fd.get(), identidade);
  if (feito && ::fsync(fd.get()) != 0) feito = fail(os_error_text(errno));
  fd.reset();
  if (feito && ::rename(temporario.c_str(), arquivo.c_str()) != 0) feito = fail(os_error_text(errno));
  if (!feito) {
    ::unlink(temporario.c_str());
    return feito;
  }
  if (auto pasta = open_fd(arquivo.parent_path().c_str(), O_RDONLY | O_DIRECTORY)) ::fsync(pasta->get());
  return {};
}

}  // namespace

std::string nova_identidade() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const uint64_t agora = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  std::string out;
  for (uint64_t i = 0; i < 4; ++i) {
    // i as 8 bytes, then the time as a 128-bit value: 16 bytes, its high half zero.
    uint8_t msg[24] = {};
    le_bytes(msg, i, 8);
    le_bytes(msg + 8, agora, 8);
    out += fmt::format("{:016x}", siphash13(chave_aleatoria(), msg, sizeof msg));
  }
  return out;
}

Result<std::string> IdentidadeDaInstalacao::obter(const fs::path& dados) {
  std::lock_guard lk(mu_);
  if (guardada_) return *guardada_;
  TRY_VOID(criar_pasta(dados));
  const fs::path arquivo = dados / kArquivoDaIdentidade;
  auto lida = ler_identidade(arquivo);
  if (!lida || lida->size() < kIdentidadeMinima) {
    lida = nova_identidade();
    TRY_VOID(gravar_identidade(arquivo, *lida));
  }
  guardada_ = *lida;
  return *lida;
}

IdentidadeDaInstalacao& IdentidadeDaInstalacao::do_programa() {
  static IdentidadeDaInstalacao identidade;
  return identidade;
}

}  // namespace zeva::cftv
