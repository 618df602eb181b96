#include "celular/contatos.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "celular/linhas.hpp"
#include "core/text.hpp"

namespace zeva::celular {
namespace {

struct LinhaContato {
  std::string nome;
  std::string organizacao;
  std::string telefone;
  std::optional<std::string> email;
  std::optional<double> aniversario;
  std::optional<std::string> cargo;
};

// Birthday is stored as TEXT by the address book (a decimal number of seconds), sometimes as a
// number: any readable number is taken, anything else is simply no birthday. The text is read with
// from_chars, which ignores the locale (the GTK runtime sets LC_NUMERIC to the user's, where strtod
// would stop at the point of "599616000.5").
std::optional<double> aniversario_de(const db::Statement& st, int i) {
  switch (st.column_type(i)) {
    case db::ColumnType::Integer:
    case db::ColumnType::Real:
      return st.number(i).value_or(0.0);
    case db::ColumnType::Text: {
      auto t = st.text(i);
      if (!t) return std::nullopt;
      std::string_view aparado = trim_ws(*t);
      // Plain decimal numbers only: no "inf", "nan" or hexadecimal forms. from_chars takes no '+'.
      for (char c : aparado) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
      }
      if (aparado.starts_with('+')) {
        aparado.remove_prefix(1);
        if (aparado.starts_with('-')) return std::nullopt;
      }
      double v = 0;
      const auto [fim, erro] = std::from_chars(aparado.data(), aparado.data() + aparado.size(), v);
      if (aparado.empty() || erro != std::errc() || fim != aparado.data() + aparado.size() || !std::isfinite(v))
        return std::nullopt;
      return v;
    }
    default:
      return std::nullopt;
  }
}

Result<LinhaContato> converter(const Linha& l) {
  LinhaContato r;
  r.nome = TRY(l.texto(0));
  r.organizacao = TRY(l.texto(1));
  r.telefone = TRY(l.texto(2));
  r.email = TRY(l.texto_opcional(3));
  r.aniversario = aniversario_de(l.instrucao(), 4);
  if (l.instrucao().column_type(5) == db::ColumnType::Text) {
    if (auto t = l.instrucao().text(5)) r.cargo = std::move(t).value();
  }
  return r;
}

}  // namespace

std::string sql_de_contatos(const ConjuntoDeColunas& pessoa) {
  // The person's first e-mail (smallest UID) is read once for all people through a window, rather
  // than by a subquery per phone row: the same values, but linear even where the phone's database
  // lacks an index on ABMultiValue.record_id (the subquery form is quadratic there).
  return fmt::format(
      "SELECT trim(coalesce(p.First, '') || ' ' || coalesce(p.Last, '')), coalesce(p.Organization, ''), v.value,\n"
      "                pe.value,\n"
      "                {}, {}\n"
      "           FROM ABPerson p JOIN ABMultiValue v ON v.record_id = p.ROWID AND v.property = 3\n"
      "           LEFT JOIN (SELECT record_id, value FROM (SELECT e.record_id, e.value, row_number() OVER\n"
      "                        (PARTITION BY e.record_id ORDER BY e.UID) AS n FROM ABMultiValue e\n"
      "                        WHERE e.property = 4 AND e.value IS NOT NULL) WHERE n = 1) pe ON pe.record_id = p.ROWID\n"
      "          WHERE v.value IS NOT NULL",
      coluna_ou_null(pessoa, "p", "Birthday"), coluna_ou_null(pessoa, "p", "JobTitle"));
}

Result<std::vector<Contato>> ler_contatos(db::Database& banco) {
  const std::string sql = sql_de_contatos(colunas_da_tabela(banco, "ABPerson"));
  db::Statement st = TRY(banco.prepare(sql));
  std::vector<LinhaContato> linhas = TRY(ler_linhas(st, "a agenda", converter));

  // The contact row filter: a usable name (or company) and phone, optional texts trimmed.
  std::vector<Contato> out;
  out.reserve(linhas.size());
  for (LinhaContato& l : linhas) {
    std::string nome(trim_ws(l.nome));
    if (nome.empty()) nome = std::string(trim_ws(l.organizacao));
    std::string telefone(trim_ws(l.telefone));
    if (nome.empty() || telefone.empty()) continue;
    Contato c;
    c.telefone = std::move(telefone);
    c.nome = std::move(nome);
    c.email = texto_aparado(std::move(l.email));
    c.aniversario = l.aniversario;
    c.cargo = texto_aparado(std::move(l.cargo));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zeva::celular
