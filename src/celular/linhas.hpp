// What every reader of a phone database shares: the probe of a table's columns, the pieces of SQL
// built from what the probe found, the row loop that counts refused rows, the typed cell kinds, the
// trimming of optional texts and strict big-endian UTF-16.
//
// The phone's schemas change between system versions, so a reader assumes no column: it probes,
// writes absent optional columns as NULL, and converts each row with the kinds below (which never
// convert between stored types). One bad row never fails a reader; only a query whose every row is
// refused does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace zeva::celular {

// The column names of one table, exactly as SQLite reports them. Empty for a missing table and for
// a probe that failed (a file that is not a database, for instance).
using ConjuntoDeColunas = std::unordered_set<std::string>;

// Never fails: "SELECT name FROM pragma_table_info(?1)" with the table bound as text.
ConjuntoDeColunas colunas_da_tabela(db::Database& banco, std::string_view tabela);

// "alias.coluna" (or "coluna" with an empty alias) when the set holds the column, else "NULL".
// The column name comes from the reader's own constants, never from outside.
std::string coluna_ou_null(const ConjuntoDeColunas& colunas, std::string_view alias, std::string_view coluna);

// One row of a statement, read by position with the kinds of the readers. Each read fails when the
// stored value is outside its kind; a reader's conversion then fails the whole row (use TRY).
class Linha {
 public:
  explicit Linha(const db::Statement& st) : st_(st) {}

  Result<std::string> texto(int i) const;                                  // TEXT, valid UTF-8
  Result<std::optional<std::string>> texto_opcional(int i) const;          // NULL or TEXT (UTF-8)
  Result<std::optional<std::vector<uint8_t>>> bytes_opcionais(int i) const;  // NULL or BLOB
  Result<std::optional<double>> real_opcional(int i) const;                // NULL, INTEGER or REAL
  Result<std::optional<int64_t>> inteiro_opcional(int i) const;            // NULL or INTEGER
  Result<int64_t> inteiro(int i) const;                                    // INTEGER
  Result<double> real(int i) const;                                        // INTEGER or REAL

  const db::Statement& instrucao() const { return st_; }

 private:
  const db::Statement& st_;
};

// "{assunto}: as {n} linha(s) deste banco vieram num formato que o zeva ainda não lê"
std::string texto_de_linhas_recusadas(std::string_view assunto, uint64_t recusadas);
// The warn record "[celular] {assunto}: {recusadas} linha(s) recusada(s) pelo tipo, {lidas} lida(s)".
void avisar_linhas_recusadas(std::string_view assunto, uint64_t recusadas, uint64_t lidas);

// Steps a statement without parameters and converts every row with `converter`, a callable taking
// `const Linha&` and returning Result<T>. A refused row is dropped and counted; a failing step
// counts as one refusal and ends the reading. Every row refused (at least one) gives the refusal
// text; some refused gives the warn record and the rows that converted; none refused gives the
// rows, in SQLite's order (an empty list when there were no rows).
template <class F>
auto ler_linhas(db::Statement& st, std::string_view assunto, F&& converter)
    -> Result<std::vector<typename std::invoke_result_t<F&, const Linha&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Linha&>::value_type;
  std::vector<T> lidas;
  uint64_t recusadas = 0;
  for (;;) {
    Result<bool> passo = st.step();
    if (!passo) {
      ++recusadas;
      break;
    }
    if (!*passo) break;
    Result<T> convertida = converter(Linha(st));
    if (convertida) {
      lidas.push_back(std::move(convertida).value());
    } else {
      ++recusadas;
    }
  }
  if (recusadas == 0) return lidas;
  if (lidas.empty()) return fail(texto_de_linhas_recusadas(assunto, recusadas));
  avisar_linhas_recusadas(assunto, recusadas, lidas.size());
  return lidas;
}

// The collector of texts: steps a bound statement and returns column 0 of every row that holds a
// valid UTF-8 text, skipping the others; a failing step ends the list without an error.
std::vector<std::string> coletar_textos(db::Statement& st);

// Trims Unicode White_Space from both ends; absent when nothing remains.
std::optional<std::string> texto_aparado(std::optional<std::string> texto);

// Big-endian pairs of bytes as 16-bit units (a trailing odd byte, which callers never pass, is
// ignored).
std::vector<uint16_t> utf16_be_em_unidades(std::span<const uint8_t> bytes);
// Strict UTF-16: a surrogate pair gives one character; any unpaired surrogate makes the whole value
// absent.
std::optional<std::string> utf16_para_utf8(std::span<const uint16_t> unidades);
// Both steps at once.
std::optional<std::string> utf16_be_para_utf8(std::span<const uint8_t> bytes);

}  // namespace zeva::celular
