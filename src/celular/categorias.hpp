// The five kinds of phone data that come from the phone's own apps (contacts, calendar, SMS, notes,
// reminders): where their databases lie in a backup, and the pipeline that runs one reader over
// every database of a category so that one damaged or unknown database does not hide the others.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "celular/registros.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace zeva::celular {

inline constexpr std::string_view TEXTO_CATEGORIA_INVALIDA = "categoria inválida";

struct CategoriaDoBackup {
  std::string_view id;                        // as the page and the commands name it
  std::span<const std::string_view> dominios;  // backup domains searched, in order
  std::string_view padrao;                    // matched against relativePath with SQL LIKE
  std::string_view fragmento;                 // lower-case path piece for the backup's file filter
  std::string_view contagem;                  // counts the category's items in one database
};

// The five rows, in table order (also the inventory's order).
std::span<const CategoriaDoBackup> categorias_do_backup();

// The row whose id equals `id` byte for byte, or nullptr.
const CategoriaDoBackup* categoria_por_id(std::string_view id);

// One of a category's databases: open read-only, or SQLite's text for why it did not open.
using BancoDaCategoria = Result<db::Database>;

// Steps 1 to 6 of reading a category: the row ("categoria inválida"), the phone's backup folder
// (the root's error, "aparelho inválido"), the category's files (the manifest's error text) and
// every file opened read-only in order, a file that fails staying in the list as its error.
Result<std::vector<BancoDaCategoria>> abrir_bancos_da_categoria(const AppPaths& paths, std::string_view udid,
                                                                std::string_view id);

// The warn record "[celular] um banco da categoria ficou fora: {}".
void avisar_banco_fora(std::string_view erro);

// Runs `ler` (db::Database& -> Result<void>) on every open database in order, closing each
// afterwards. A database that did not open or whose reading failed is logged and skipped. Success
// when one database was read or none failed (no database at all included); otherwise the first
// failure's text.
template <class F>
Result<void> ler_cada_banco(std::vector<BancoDaCategoria> bancos, F&& ler) {
  bool algum_lido = false;
  std::optional<std::string> primeira_falha;
  for (auto& banco : bancos) {
    std::string erro;
    if (banco) {
      db::Database aberto = std::move(banco).value();
      Result<void> lido = ler(aberto);
      (void)aberto.close();
      if (lido) {
        algum_lido = true;
        continue;
      }
      erro = std::move(lido).error();
    } else {
      erro = std::move(banco).error();
    }
    avisar_banco_fora(erro);
    if (!primeira_falha) primeira_falha = std::move(erro);
  }
  if (algum_lido || !primeira_falha) return {};
  return fail(std::move(*primeira_falha));
}

// ler_cada_banco with `leitor` (callable taking db::Database& and returning Result<std::vector<R>>),
// the records of the databases read concatenated.
template <class F>
auto juntar_bancos_da_categoria(std::vector<BancoDaCategoria> bancos, F&& leitor)
    -> std::invoke_result_t<F&, db::Database&> {
  using Lista = typename std::invoke_result_t<F&, db::Database&>::value_type;
  Lista juntos;
  TRY_VOID(ler_cada_banco(std::move(bancos), [&](db::Database& banco) -> Result<void> {
    auto lidos = TRY(leitor(banco));
    for (auto& r : lidos) juntos.push_back(std::move(r));
    return {};
  }));
  return juntos;
}

// The same concatenation written straight into the text of one JSON array: `leitor` takes the
// database and a ParaCadaRegistro<R> and answers Result<void>. What a reader that then fails handed
// over is taken back out of the text.
template <class R, class F>
Result<JsonText> juntar_bancos_em_texto(std::vector<BancoDaCategoria> bancos, F&& leitor) {
  JsonArrayText texto;
  const ParaCadaRegistro<R> escrever = [&](R&& r) { texto.push(r); };
  TRY_VOID(ler_cada_banco(std::move(bancos), [&](db::Database& banco) -> Result<void> {
    const JsonArrayText::Mark antes = texto.mark();
    Result<void> lido = leitor(banco, escrever);
    if (!lido) texto.back_to(antes);
    return lido;
  }));
  return std::move(texto).finish();
}

// A category's records from a phone's backup: abrir_bancos_da_categoria, then
// juntar_bancos_da_categoria with `leitor`.
template <class F>
auto ler_categoria(const AppPaths& paths, std::string_view udid, std::string_view id, F&& leitor)
    -> std::invoke_result_t<F&, db::Database&> {
  auto bancos = abrir_bancos_da_categoria(paths, udid, id);
  if (!bancos) return fail(std::move(bancos).error());
  return juntar_bancos_da_categoria(std::move(bancos).value(), leitor);
}

// The same as the text of the answer's list: abrir_bancos_da_categoria, then juntar_bancos_em_texto.
template <class R, class F>
Result<JsonText> ler_categoria_em_texto(const AppPaths& paths, std::string_view udid, std::string_view id, F&& leitor) {
  auto bancos = TRY(abrir_bancos_da_categoria(paths, udid, id));
  return juntar_bancos_em_texto<R>(std::move(bancos), leitor);
}

}  // namespace zeva::celular
