/*
 * Reads single files and values straight from the phone. Each public operation that reaches the
 * phone connects to a service through a provider, asks for what it needs and lets the connection
 * go on return. File contents are fetched only after the phone has given the file's attributes,
 * which separates a file the phone does not hand over from a transfer that broke. Errors travel as
 * text ready to be shown.
 */
#include "celular/arquivos_do_telefone.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "celular/aparelho_no_cabo.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "tevrin/services/afc.hpp"
#include "tevrin/services/lockdown.hpp"

namespace zeva::celular {

namespace {

constexpr uint64_t kLeituraDoTelefone = 1u << 20;

// A write may accept fewer bytes than offered, so each round resumes at `feito`: if 4 of 10 bytes
// are taken, the next call offers the 6 that start at offset 4. A call interrupted by a signal
// (EINTR) is repeated with nothing counted. An empty span writes nothing and succeeds.
Result<void> escrever_tudo(int fd, std::span<const uint8_t> bytes) {
  size_t feito = 0;
  while (feito < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + feito, bytes.size() - feito);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    feito += static_cast<size_t>(n);
  }
  return {};
}

// Closes the handle when it can; a handle left open is released by its owner with its notice.
void fechar(tevrin::AfcFileHandle& handle) { (void)tevrin::afc_file_close(handle); }

}  // namespace

std::string texto_fotos_nao_abriram(std::string_view erro) { return fmt::format("o iPhone não abriu as fotos: {}", erro); }

std::string texto_arquivo_grande_demais(uint64_t tamanho) {
  // The file's size is rounded up to whole MB: one byte over the 256 MB limit reads as 257, where
  // rounding down would print 256 against 256.
  return fmt::format("O arquivo tem {} MB, mais que os {} MB que o zeva abre de uma vez.", (tamanho + (1u << 20) - 1) >> 20,
                     MAIOR_ARQUIVO_PARA_A_PAGINA >> 20);
}

Result<Copia> copy_file_from_phone(const tevrin::DeviceProvider& provider, std::string_view caminho_no_telefone,
                                   const std::filesystem::path& local) {
  auto afc = tevrin::afc_connect(provider);
  if (!afc) return fail(texto_fotos_nao_abriram(afc.error().display()));
  // Asked before the local file is opened, because O_TRUNC would empty an earlier copy even when
  // the phone then gives nothing.
  if (!tevrin::afc_file_info(*afc, caminho_no_telefone)) return Copia::NaoEntregue;
  auto handle = tevrin::afc_file_open(*afc, caminho_no_telefone, tevrin::kAfcModeReadOnly);
  if (!handle) return fail(handle.error().display());
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and 0600 gives
  // a newly created file to its owner alone.
  UniqueFd fd(::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(os_error_text(errno));
  for (;;) {
    auto bytes = tevrin::afc_file_read(**handle, kLeituraDoTelefone);
    if (!bytes) return fail(bytes.error().display());
    // An empty read is the end of the file; it is the only way out of the loop that leads to
    // Copiado.
    if (bytes->empty()) break;
    TRY_VOID(escrever_tudo(fd.get(), *bytes));
  }
  // Write errors can surface only when the data is flushed, so success is reported after fsync and
  // not before.
  if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  fechar(**handle);
  return Copia::Copiado;
}

Result<InfoDoArquivo> info_do_arquivo_no_telefone(const tevrin::DeviceProvider& provider,
                                                  std::string_view caminho_no_telefone) {
  auto afc = tevrin::afc_connect(provider);
  if (!afc) return fail(texto_fotos_nao_abriram(afc.error().display()));
  auto mapa = tevrin::afc_get_file_info(*afc, caminho_no_telefone);
  if (!mapa) return InfoDoArquivo{};
  auto tamanho = mapa->find("st_size");
  auto hora = mapa->find("st_mtime");
  // Size and time are given together or not at all; a map with just one of them counts as no
  // answer.
  if (tamanho == mapa->end() || hora == mapa->end()) return InfoDoArquivo{};
  return InfoDoArquivo{std::pair{tamanho->second, hora->second}};
}

std::optional<plist::Value> valor_do_lockdown(const tevrin::DeviceProvider& provider,
                                              std::optional<std::string_view> dominio,
                                              std::optional<std::string_view> chave) {
  auto lockdown = tevrin::lockdown_connect(provider);
  if (!lockdown) return std::nullopt;
  auto pareamento = provider.pairing_file();
  if (!pareamento) return std::nullopt;
  if (!tevrin::lockdown_start_session(*lockdown, *pareamento)) return std::nullopt;
  auto valor = tevrin::lockdown_get_value(*lockdown, chave, dominio);
  if (!valor) return std::nullopt;
  return std::move(valor).value();
}

// The test looks at characters, not path components, so "DCIM/a..b.jpg" is refused as well. The
// prefix is case-sensitive, and the bare "DCIM/" passes.
bool caminho_de_foto_valido(std::string_view caminho) {
  return caminho.size() >= 5 && caminho.starts_with("DCIM/") && caminho.find("..") == std::string_view::npos;
}

Result<std::vector<uint8_t>> foto_do_album(std::string_view udid, std::string_view caminho) {
  if (!caminho_de_foto_valido(caminho)) return fail(std::string(TEXTO_CAMINHO_INVALIDO));
  const tevrin::UsbmuxdProvider provedor = TRY(provedor_por_udid(udid));
  auto afc = tevrin::afc_connect(provedor);
  if (!afc) return fail(texto_fotos_nao_abriram(afc.error().display()));
  auto info = tevrin::afc_file_info(*afc, caminho);
  if (!info) return fail(std::string(TEXTO_FOTO_SO_NO_ICLOUD));
  // The whole file goes to the page in one answer: a size the program cannot hold is refused before
  // anything is read (the read itself stops at the size the attributes gave).
  if (info->st_size > MAIOR_ARQUIVO_PARA_A_PAGINA) return fail(texto_arquivo_grande_demais(info->st_size));
  auto handle = tevrin::afc_file_open(*afc, caminho, tevrin::kAfcModeReadOnly);
  if (!handle) return fail(handle.error().display());
  auto bytes = tevrin::afc_file_read_all(**handle);
  if (!bytes) return fail(bytes.error().display());
  // The earlier check relied on attributes taken before the open; this one measures the bytes that
  // really arrived, in case the file changed in between.
  if (bytes->size() > MAIOR_ARQUIVO_PARA_A_PAGINA) return fail(texto_arquivo_grande_demais(bytes->size()));
  fechar(**handle);
  return std::move(bytes).value();
}

}  // namespace zeva::celular
