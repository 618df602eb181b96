#include "celular/contatos.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "celular/linhas.hpp"
#include "celular/whatsapp.hpp"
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
Result<std::optional<double>> aniversario_de(const Linha& l, int i) {
  const db::Statement& st = l.instrucao();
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

// The job title is a text or nothing, never a refusal: any other value (a number, a blob, text that
// is not UTF-8) is no title.
Result<std::optional<std::string>> cargo_de(const Linha& l, int i) { return texto_ou_nada(l.instrucao(), i); }

// The columns in SELECT order. The person's first e-mail (smallest UID) is read once for all people
// through a window (the join `pe` below), rather than by a subquery per phone row: the same values,
// but linear even where the phone's database lacks an index on ABMultiValue.record_id (the subquery
// form is quadratic there).
auto colunas_de_contatos(const ConjuntoDeColunas& pessoa) {
  constexpr std::string_view kNovaLinha = ",\n                ";
  return ColunasDaLinha{
      coluna("trim(coalesce(p.First, '') || ' ' || coalesce(p.Last, ''))", &LinhaContato::nome),
      coluna("coalesce(p.Organization, '')", &LinhaContato::organizacao),
      coluna("v.value", &LinhaContato::telefone),
      depois_de(kNovaLinha, coluna("pe.value", &LinhaContato::email)),
      depois_de(kNovaLinha, coluna(coluna_ou_null(pessoa, "p", "Birthday"), &LinhaContato::aniversario,
                                   &aniversario_de)),
      coluna(coluna_ou_null(pessoa, "p", "JobTitle"), &LinhaContato::cargo, &cargo_de),
  };
}

}  // namespace

std::string sql_de_contatos(const ConjuntoDeColunas& pessoa) {
  return fmt::format(
      "SELECT {}\n"
      "           FROM ABPerson p JOIN ABMultiValue v ON v.record_id = p.ROWID AND v.property = 3\n"
      "           LEFT JOIN (SELECT record_id, value FROM (SELECT e.record_id, e.value, row_number() OVER\n"
      "                        (PARTITION BY e.record_id ORDER BY e.UID) AS n FROM ABMultiValue e\n"
      "                        WHERE e.property = 4 AND e.value IS NOT NULL) WHERE n = 1) pe ON pe.record_id = p.ROWID\n"
      "          WHERE v.value IS NOT NULL",
      colunas_de_contatos(pessoa).lista());
}

Result<void> ler_contatos(db::Database& banco, const ParaCadaRegistro<Contato>& cada) {
  const ConjuntoDeColunas pessoa = colunas_da_tabela(banco, "ABPerson");
  db::Statement st = TRY(banco.prepare(sql_de_contatos(pessoa)));
  // The contact row filter: a usable name (or company) and phone, optional texts trimmed.
  return ler_linhas_uma_a_uma(st, "a agenda", colunas_de_contatos(pessoa), [&](LinhaContato&& l) {
    std::string nome(trim_ws(l.nome));
    if (nome.empty()) nome = std::string(trim_ws(l.organizacao));
    std::string telefone = telefone_limpo(l.telefone);
    if (nome.empty() || telefone.empty()) return;
    Contato c;
    c.telefone = std::move(telefone);
    c.nome = std::move(nome);
    c.email = texto_aparado(std::move(l.email));
    c.aniversario = l.aniversario;
    c.cargo = texto_aparado(std::move(l.cargo));
    cada(std::move(c));
  });
}

Result<std::vector<Contato>> ler_contatos(db::Database& banco) {
  return juntar_registros<Contato>([&](const ParaCadaRegistro<Contato>& cada) { return ler_contatos(banco, cada); });
}

}  // namespace zeva::celular
