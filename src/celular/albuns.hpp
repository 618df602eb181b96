// The phone's photo albums: celular_albuns copies the photo library database (with its -wal) from
// the phone into the phone's photo folder, checks that the copy is whole and consistent, and lists
// the albums; celular_fotos_do_album lists one album's photos from that copy.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "celular/registros.hpp"
#include "tevrin/provider.hpp"

namespace zeva::celular {

inline constexpr std::string_view TEXTO_FOTOS_NAO_ENTREGUES = "o iPhone não deixou ler as Fotos (destrave-o e toque em Confiar)";
inline constexpr std::string_view MOTIVO_MUDOU = "mudou no meio da cópia";
inline constexpr std::string_view MOTIVO_ILEGIVEL = "veio ilegível";
inline constexpr int TENTATIVAS_DA_COPIA = 3;
// "a cópia das Fotos do iPhone {motivo} {n} vezes — deixe o iPhone parado (...) e tente de novo"
std::string texto_copia_das_fotos_falhou(std::string_view motivo, int vezes);

// The photo library copied into `pasta` as "Photos.sqlite" (and "Photos.sqlite-wal" when the phone
// has one). Each attempt copies into a working folder of its own inside `pasta` and only a copy
// that did not change during the copy and passes "PRAGMA quick_check" is renamed into place, so a
// reader of the copy never meets a half-written file. Returns the copy's path.
Result<std::filesystem::path> copiar_biblioteca_de_fotos(const tevrin::DeviceProvider& provider,
                                                         const std::filesystem::path& pasta);

// celular_albuns: the phone `udid` on the cable, its library copied, its name and albums.
Result<AlbunsDoAparelho> albuns_do_aparelho(const AppPaths& paths, std::string_view udid);

// celular_fotos_do_album, from the last copy.
Result<std::vector<FotoDoAlbum>> fotos_do_album(const AppPaths& paths, std::string_view udid, std::string_view album);

}  // namespace zeva::celular
