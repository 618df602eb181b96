// Direct access to the phone, outside the backup: copying one file of the phone's media area to a
// local file, the size and time the phone reports for a file, one lockdown value, and the bytes of
// one photo of the camera roll (celular_foto_do_album). Every call opens its own connections through
// the provider and drops them before returning; every call blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "plist/value.hpp"
#include "tevrin/provider.hpp"

namespace zeva::celular {

inline constexpr std::string_view TEXTO_CAMINHO_INVALIDO = "caminho inválido";
inline constexpr std::string_view TEXTO_FOTO_SO_NO_ICLOUD = "esta foto não está no iPhone (otimizada no iCloud)";
// "o iPhone não abriu as fotos: {}" with the device error's text.
std::string texto_fotos_nao_abriram(std::string_view erro);

// A file answered whole to the page is held in memory: above this size it is refused.
inline constexpr uint64_t MAIOR_ARQUIVO_PARA_A_PAGINA = 256ull << 20;
// "O arquivo tem {} MB, mais que os {} MB que o zeva abre de uma vez."
std::string texto_arquivo_grande_demais(uint64_t tamanho);

enum class Copia { Copiado, NaoEntregue };

// Streams the phone file to `local` (created or emptied) in reads of 1 MiB. The phone not giving the
// file's attributes is NaoEntregue and leaves `local` untouched. Errors: the file service not
// connecting ("o iPhone não abriu as fotos: {}"), a device error's text, or the system's text for
// the local file; a partly written local file is left for the caller.
Result<Copia> copy_file_from_phone(const tevrin::DeviceProvider& provider, std::string_view caminho_no_telefone,
                                   const std::filesystem::path& local);

// (size text, modification-time text) exactly as the phone wrote them, or nothing when the phone
// cannot give them; an error only when the file service does not connect.
using InfoDoArquivo = std::optional<std::pair<std::string, std::string>>;
Result<InfoDoArquivo> info_do_arquivo_no_telefone(const tevrin::DeviceProvider& provider,
                                                  std::string_view caminho_no_telefone);

// One lockdown value within a session (with a domain and no key, the whole domain); nothing when
// anything fails.
std::optional<plist::Value> valor_do_lockdown(const tevrin::DeviceProvider& provider,
                                              std::optional<std::string_view> dominio,
                                              std::optional<std::string_view> chave);

// "DCIM/..." without ".." anywhere.
bool caminho_de_foto_valido(std::string_view caminho);

// celular_foto_do_album: the bytes of one camera-roll file of the phone `udid`.
Result<std::vector<uint8_t>> foto_do_album(std::string_view udid, std::string_view caminho);

}  // namespace zeva::celular
