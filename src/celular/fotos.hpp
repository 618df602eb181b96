// The phone's photo library (a local copy of Photos.sqlite): the albums with their photo counts and
// one album's photos with their path on the phone. The table linking albums to photos is named after
// the album entity's number, which differs between phone system versions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "celular/linhas.hpp"
#include "celular/registros.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace zeva::celular {

inline constexpr std::string_view TEXTO_FORMATO_FOTOS = "as Fotos deste iPhone têm um formato que o zeva ainda não lê";
inline constexpr std::string_view TEXTO_JUNCAO_SEM_ALBUM = "a junção dos álbuns não tem a coluna do álbum";
inline constexpr std::string_view TEXTO_JUNCAO_SEM_FOTO = "a junção dos álbuns não tem a coluna da foto";

struct JuncaoDosAlbuns {
  std::string juncao;            // "Z_{entity}ASSETS"
  std::string coluna_do_album;   // as a quoted SQL identifier
  std::string coluna_da_foto;    // as a quoted SQL identifier
  std::string tabela_de_fotos;   // "ZASSET" or "ZGENERICASSET"
  ConjuntoDeColunas colunas_de_fotos;
};

Result<db::Database> abrir_banco_de_fotos(const std::filesystem::path& arquivo);
Result<JuncaoDosAlbuns> juncao_dos_albuns(db::Database& banco);
// Albums of kind 2 with a title and not trashed, by title.
Result<std::vector<Album>> ler_albuns(db::Database& banco);
// The album's photos that are neither trashed nor hidden; an unknown uuid gives an empty list.
Result<std::vector<FotoDoAlbum>> ler_fotos_do_album(db::Database& banco, std::string_view album);

}  // namespace zeva::celular
