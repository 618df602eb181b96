// What every reader of a phone database shares: the probe of a table's columns, the pieces of SQL
// built from what the probe found, the column tables from which a reader's SELECT list and its typed
// row reads both come, the row loop that counts refused rows, the typed cell kinds, the trimming of
// optional texts and strict big-endian UTF-16.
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
#include <tuple>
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

// ---- Column tables
//
// A reader declares its columns once, in SELECT order: the SQL of each (a fixed expression, or what
// the probe made of an optional column) and the member of its row struct that the cell fills. The
// SELECT list and the typed reads both come from the table, so no position is kept by hand:
//
//   const ColunasDaLinha colunas{coluna("Z_PK", &LinhaLembrete::pk),
//                                coluna_opcional(c, "", "ZNOTES", &LinhaLembrete::notas)};
//   fmt::format("SELECT {} FROM ZREMCDREMINDER", colunas.lista());  // "SELECT Z_PK, ZNOTES FROM ..."
//   ler_linhas(st, "os Lembretes", colunas);                          // rows as LinhaLembrete
//
// A member's type picks its kind: std::string (required text), std::optional<std::string> (optional
// text), std::optional<std::vector<uint8_t>> (optional bytes), std::optional<double> (optional real),
// std::optional<int64_t> (optional integer), int64_t (required integer), double (required real). A
// column whose cell follows other rules names its own reader.

template <class M>
Result<M> ler_celula(const Linha& l, int i) {
  if constexpr (std::is_same_v<M, std::string>) return l.texto(i);
  else if constexpr (std::is_same_v<M, std::optional<std::string>>) return l.texto_opcional(i);
  else if constexpr (std::is_same_v<M, std::optional<std::vector<uint8_t>>>) return l.bytes_opcionais(i);
  else if constexpr (std::is_same_v<M, std::optional<double>>) return l.real_opcional(i);
  else if constexpr (std::is_same_v<M, std::optional<int64_t>>) return l.inteiro_opcional(i);
  else if constexpr (std::is_same_v<M, int64_t>) return l.inteiro(i);
  else if constexpr (std::is_same_v<M, double>) return l.real(i);
  else static_assert(!sizeof(M), "ler_celula: no cell kind for this member type (name a reader)");
}

template <class T, class M>
struct Coluna {
  std::string sql;                                   // what the SELECT list holds for it
  M T::*membro;
  Result<M> (*ler)(const Linha&, int) = &ler_celula<M>;
  std::string_view antes = ", ";                     // what precedes it in the list (unless first)
};

template <class T, class M>
Coluna<T, M> coluna(std::string sql, M T::*membro) {
  return {std::move(sql), membro};
}
template <class T, class M>
Coluna<T, M> coluna(std::string sql, M T::*membro, Result<M> (*ler)(const Linha&, int)) {
  return {std::move(sql), membro, ler};
}
// An optional column of a probed table: coluna_ou_null's SQL ("alias.nome", or NULL when absent).
template <class T, class M>
Coluna<T, M> coluna_opcional(const ConjuntoDeColunas& colunas, std::string_view alias, std::string_view nome,
                             M T::*membro) {
  return {coluna_ou_null(colunas, alias, nome), membro};
}
// The same column written after `separador` in the SELECT list rather than after ", " (a template
// that breaks its list over several lines).
template <class T, class M>
Coluna<T, M> depois_de(std::string_view separador, Coluna<T, M> c) {
  c.antes = separador;
  return c;
}

template <class T, class... Ms>
class ColunasDaLinha {
 public:
  explicit ColunasDaLinha(Coluna<T, Ms>... colunas) : colunas_(std::move(colunas)...) {}

  // The SELECT list: each column's SQL in table order.
  std::string lista() const {
    std::string out;
    bool primeira = true;
    std::apply(
        [&](const auto&... c) { ((out += primeira ? std::string_view() : c.antes, out += c.sql, primeira = false), ...); },
        colunas_);
    return out;
  }

  // One row read into T, the table's i-th column from the statement's column i; the first cell
  // outside its kind fails the row (a conversion for ler_linhas).
  Result<T> operator()(const Linha& l) const {
    T r{};
    std::optional<std::string> erro;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (ler_em(std::get<I>(colunas_), l, static_cast<int>(I), r, erro) && ...);
    }(std::index_sequence_for<Ms...>{});
    if (erro) return fail(std::move(*erro));
    return r;
  }

 private:
  template <class M>
  static bool ler_em(const Coluna<T, M>& c, const Linha& l, int i, T& r, std::optional<std::string>& erro) {
    Result<M> v = c.ler(l, i);
    if (!v) {
      erro = std::move(v).error();
      return false;
    }
    r.*(c.membro) = std::move(v).value();
    return true;
  }

  std::tuple<Coluna<T, Ms>...> colunas_;
};
template <class T, class... Ms>
ColunasDaLinha(Coluna<T, Ms>...) -> ColunasDaLinha<T, Ms...>;

// "{assunto}: as {n} linha(s) deste banco vieram num formato que o zeva ainda não lê"
std::string texto_de_linhas_recusadas(std::string_view assunto, uint64_t recusadas);
// The warn record "[celular] {assunto}: {recusadas} linha(s) recusada(s) pelo tipo, {lidas} lida(s)".
void avisar_linhas_recusadas(std::string_view assunto, uint64_t recusadas, uint64_t lidas);

// Steps `st` to its end and hands each row to `ler` (const Linha& -> Result<T> or std::optional<T>):
// each value read goes to `cada` in order, a row that gives none is counted, and a failing step
// counts once and ends the walk. Returns the count.
template <class F, class C>
uint64_t percorrer_linhas_para(db::Statement& st, F&& ler, C&& cada) {
  uint64_t recusadas = 0;
  for (;;) {
    Result<bool> passo = st.step();
    if (!passo) return recusadas + 1;
    if (!*passo) return recusadas;
    auto lida = ler(Linha(st));
    if (lida) {
      cada(std::move(*lida));
    } else {
      ++recusadas;
    }
  }
}
// The same, the values read appended to `lidas`.
template <class T, class F>
uint64_t percorrer_linhas(db::Statement& st, std::vector<T>& lidas, F&& ler) {
  return percorrer_linhas_para(st, ler, [&](T&& v) { lidas.push_back(std::move(v)); });
}

// Steps a statement without parameters and converts every row with `converter`, a callable taking
// `const Linha&` and returning Result<T>, each row converted handed to `cada` (T&&) at once, in
// SQLite's order: nothing of the reading is kept. A refused row is dropped and counted; a failing
// step counts as one refusal and ends the reading. Every row refused (at least one: then none went
// to `cada`) gives the refusal text; some refused gives the warn record.
template <class F, class C>
Result<void> ler_linhas_uma_a_uma(db::Statement& st, std::string_view assunto, F&& converter, C&& cada) {
  uint64_t lidas = 0;
  const uint64_t recusadas = percorrer_linhas_para(st, converter, [&](auto&& linha) {
    ++lidas;
    cada(std::move(linha));
  });
  if (recusadas == 0) return {};
  if (lidas == 0) return fail(texto_de_linhas_recusadas(assunto, recusadas));
  avisar_linhas_recusadas(assunto, recusadas, lidas);
  return {};
}

// The same with the rows read returned as a list (an empty list when there were no rows).
template <class F>
auto ler_linhas(db::Statement& st, std::string_view assunto, F&& converter)
    -> Result<std::vector<typename std::invoke_result_t<F&, const Linha&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Linha&>::value_type;
  std::vector<T> lidas;
  TRY_VOID(ler_linhas_uma_a_uma(st, assunto, converter, [&](T&& v) { lidas.push_back(std::move(v)); }));
  return lidas;
}

// The collectors of the index and lookup queries: step a bound statement and return column 0 (or
// columns 0 and 1) of every row that holds valid UTF-8 texts there. A row that cannot be read is
// skipped and a failing step ends the list, never with an error: either is counted, and the count
// logged once with avisar_linhas_recusadas under `assunto`.
std::vector<std::string> coletar_textos(db::Statement& st, std::string_view assunto);
using ParDeTextos = std::pair<std::string, std::string>;
std::vector<ParDeTextos> coletar_pares_de_textos(db::Statement& st, std::string_view assunto);

// Whether the database holds a table of that name; SQLite's text when the file cannot be read (a
// file that is not a database). An optional table that is missing gives its part an empty result.
Result<bool> tem_tabela(db::Database& banco, std::string_view tabela);

// Trims Unicode White_Space from both ends; absent when nothing remains.
std::optional<std::string> texto_aparado(std::optional<std::string> texto);

// The text without bidirectional marks (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which
// phones put around numbers that stand in right-to-left text.
std::string sem_marcas_bidi(std::string_view texto);
// A phone number as read from a phone: without bidirectional marks, then trimmed of White_Space.
// Phone numbers are compared only in this form.
std::string telefone_limpo(std::string_view bruto);

// A message text: trimmed, and absent when nothing but U+FFFC (the object-replacement mark that
// stands for an attachment) and White_Space remains.
std::optional<std::string> texto_de_mensagem(std::optional<std::string> texto);

// Big-endian pairs of bytes as 16-bit units (a trailing odd byte, which callers never pass, is
// ignored).
std::vector<uint16_t> utf16_be_em_unidades(std::span<const uint8_t> bytes);
// Strict UTF-16: a surrogate pair gives one character; any unpaired surrogate makes the whole value
// absent.
std::optional<std::string> utf16_para_utf8(std::span<const uint16_t> unidades);
// Both steps at once.
std::optional<std::string> utf16_be_para_utf8(std::span<const uint8_t> bytes);

}  // namespace zeva::celular
