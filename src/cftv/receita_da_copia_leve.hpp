// The light-copy recipe: how ffmpeg is called for a light copy, as one JSON document compiled into
// the program. The document defines profiles; the program runs only `revisao` (the `loja` profile is
// there for other readers of the same document). The code around it checks the markers, fills them
// and adds only its own progress options.
//
// The reader takes exactly one JSON value, refuses a key given twice in an object it reads, and names
// the line and column of what it refuses: "missing field `codificadores` at line 40 column 5".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zeva::cftv {

// The built-in document (CR LF line ends).
extern const std::string_view RECEITA_DA_COPIA_LEVE;

// The profile `revisao`, as far as the program reads it.
struct Receita {
  std::vector<std::string> argumentos;                         // with the markers
  std::map<std::string, std::vector<std::string>> codificadores;  // encoder name -> its own arguments
  std::optional<std::string> extensao;
  std::optional<std::string> mime;

  // The list of an encoder, or none.
  const std::vector<std::string>* lista_do_codificador(std::string_view nome) const;
};

// The profile `revisao` of the text, or "a receita da cópia leve não abriu: {}" with the reader's
// message and place.
Result<Receita> ler_receita(std::string_view texto);

// Its `mime` when it is at least 6 bytes and starts with "video/"; else "video/mp4".
std::string mime_da_copia(const Receita& receita);
// Its `extensao` when it is 1 to 5 ASCII letters or digits (case kept); else "mp4".
std::string extensao_da_copia(const Receita& receita);

// The ffmpeg arguments of one copy with one encoder: the recipe's markers checked and filled, and
// "-progress pipe:1" put right before the "-i" of the source. The errors are the recipe's faults
// ("marcador desconhecido na receita: {}", ...), or "caminho de {} inválido" for a source or copy
// path that is empty or would read as an option.
Result<std::vector<std::string>> argumentos_da_copia(const Receita& receita, std::string_view codificador,
                                                     std::string_view entrada, std::string_view saida);

}  // namespace zeva::cftv
