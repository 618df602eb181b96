// The WhatsApp messages of a copied backup, a page at a time, and the bytes of one message's media
// or of one profile picture. Only the backup folder is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "celular/registros.hpp"
#include "celular/whatsapp.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace zeva::celular {

inline constexpr uint32_t TAMANHO_MAXIMO_DA_PAGINA = 500;
inline constexpr std::string_view TEXTO_MENSAGEM_SEM_MIDIA = "Mensagem sem mídia no backup.";
inline constexpr std::string_view TEXTO_ARQUIVO_FORA_DO_APARELHO = "O arquivo não está no aparelho.";
inline constexpr std::string_view TEXTO_FOTO_FORA_DO_APARELHO = "A foto não está no aparelho.";

// 0 becomes 1, above 500 becomes 500.
uint32_t limite_efetivo(uint32_t limite);

// The messages after row `depois_de`, ascending by row number, at most `limite` (effective) rows of
// the query. A row whose cells cannot be read is left out with a warning but still counts toward
// the page, so a full page's `proximo` always moves past it and no later message becomes
// unreachable.
Result<PaginaDeMensagens> pagina_de_mensagens(db::Database& chat, const MapaDoApp& mapa, int64_t depois_de,
                                              uint32_t limite);
Result<PaginaDeMensagens> pagina_do_whatsapp(const AppPaths& paths, std::string_view udid, std::string_view qual,
                                             int64_t depois_de, uint32_t limite);

// A local file read whole, refused above MAIOR_ARQUIVO_PARA_A_PAGINA; the system's text on failure.
Result<std::vector<uint8_t>> ler_arquivo_para_a_pagina(const std::filesystem::path& arquivo);

Result<std::vector<uint8_t>> midia_do_whatsapp(const AppPaths& paths, std::string_view udid, std::string_view qual,
                                               std::string_view id);
Result<std::vector<uint8_t>> foto_do_whatsapp(const AppPaths& paths, std::string_view udid, std::string_view qual,
                                              std::string_view caminho);

}  // namespace zeva::celular
