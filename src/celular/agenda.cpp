/*
 * Reads the calendar database and turns its events into meeting records. It first looks at which
 * columns the tables have, because the queries are put together from those that exist. The
 * invitees are then read in full and grouped by event, so that the pass over the events needs one
 * lookup for each and can skip those without a usable address. The last step joins the place's
 * texts, chooses a key and converts the times.
 */
#include "celular/agenda.hpp"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "celular/datas.hpp"
#include "celular/linhas.hpp"
#include "celular/texto_livre.hpp"
#include "core/text.hpp"

namespace zeva::celular {
namespace {

// Scheme prefixes match in any case ("MAILTO:", "Tel:").
bool com_prefixo(std::string_view t, std::string_view prefixo) {
  return t.size() >= prefixo.size() && ascii_iequals(t.substr(0, prefixo.size()), prefixo);
}

// One event's invitee addresses, each list without repeated texts, in order of first appearance.
struct Convidados {
  std::vector<std::string> telefones;
  std::vector<std::string> emails;
  // Texts already listed. They are compared exactly, so two spellings of an address that differ in
  // case are both kept.
  std::unordered_set<std::string> vistos_t, vistos_e;

  void adicionar(const std::optional<std::string>& bruto) {
    if (!bruto) return;
    // The address may be a phone: bidirectional marks go before anything is trimmed or compared.
    const std::string limpo = telefone_limpo(*bruto);
    std::string_view t = limpo;
    // "tel:555" is stored as "555"; this branch returns first, so a phone never reaches the test
    // for "@".
    if (com_prefixo(t, "tel:")) {
      std::string fone(t.substr(4));
      if (vistos_t.insert(fone).second) telefones.push_back(std::move(fone));
      return;
    }
    if (com_prefixo(t, "mailto:")) t.remove_prefix(7);
    // What has no "@" here is not an e-mail, and without "tel:" it is not taken for a phone
    // either, so a bare number is dropped.
    if (t.find('@') == std::string_view::npos) return;
    std::string email(t);
    // The set takes a copy, which leaves the text free to be moved into the list afterwards.
    if (vistos_e.insert(email).second) emails.push_back(std::move(email));
  }
};

struct LinhaConvidado {
  std::optional<int64_t> dono;
  std::optional<std::string> email;
  std::optional<std::string> endereco;
};

// The id and the start are plain values because the query gives no NULL for them; the other fields
// may be NULL or come from a column that this database lacks.
struct LinhaEvento {
  int64_t id = 0;
  std::optional<std::string> resumo;
  double inicio = 0;
  std::optional<double> fim;
  std::optional<std::string> descricao;
  std::optional<std::string> local_titulo;
  std::optional<std::string> local_endereco;
  std::optional<double> criacao;
  std::optional<std::string> identificador;
  std::optional<std::string> uuid;
  std::optional<int64_t> dia_inteiro;
};

}  // namespace

Result<std::vector<ItemDaAgenda>> ler_calendario(db::Database& banco) {
  const ConjuntoDeColunas item = colunas_da_tabela(banco, "CalendarItem");
  ConjuntoDeColunas lugar = colunas_da_tabela(banco, "Location");
  const ConjuntoDeColunas participante = colunas_da_tabela(banco, "Participant");
  const ConjuntoDeColunas identidade = colunas_da_tabela(banco, "Identity");
  // These two columns are the only ones the reading cannot do without: events need a start, and
  // invitees need the event they belong to.
  if (!item.contains("start_date") || !participante.contains("owner_id"))
    return fail(std::string(TEXTO_FORMATO_CALENDARIO));
  // A join needs its column on both sides; if either is missing, the queries below leave it out
  // rather than fail on an unknown name.
  const bool com_identidade = identidade.contains("address") && participante.contains("identity_id");
  const bool com_lugar = lugar.contains("title") && item.contains("location_id");
  // Without its join the place's columns cannot be named: they read as NULL, like absent ones.
  if (!com_lugar) lugar.clear();

  // The same object writes the SELECT list and fills the fields, which keeps the column order and
  // the struct in step.
  const ColunasDaLinha colunas_convidados{
      coluna("p.owner_id", &LinhaConvidado::dono),
      coluna_opcional(participante, "p", "email", &LinhaConvidado::email),
      coluna(com_identidade ? "i.address" : "NULL", &LinhaConvidado::endereco),
  };
  // The LEFT JOIN keeps participants that have an e-mail of their own but no identity row. Where
  // entity_type is absent the condition compares NULL with 7, which no row passes, so the result
  // is an empty agenda and not an error.
  const std::string sql_convidados = fmt::format(
      "SELECT {} FROM Participant p {} WHERE {} = 7", colunas_convidados.lista(),
      com_identidade ? "LEFT JOIN Identity i ON i.ROWID = p.identity_id" : "",
      coluna_ou_null(participante, "p", "entity_type"));
  db::Statement st_convidados = TRY(banco.prepare(sql_convidados));
  std::vector<LinhaConvidado> convidados =
      TRY(ler_linhas(st_convidados, "os convidados do Calendário", colunas_convidados));
  std::unordered_map<int64_t, Convidados> por_evento;
  for (const LinhaConvidado& c : convidados) {
    if (!c.dono) continue;
    // The entry is created even if both addresses turn out to be unusable, which is why the event
    // loop tests for empty lists as well as for a missing entry.
    Convidados& entrada = por_evento[*c.dono];
    entrada.adicionar(c.email);
    entrada.adicionar(c.endereco);
  }

  const ColunasDaLinha colunas_eventos{
      coluna("ci.ROWID", &LinhaEvento::id),
      coluna_opcional(item, "ci", "summary", &LinhaEvento::resumo),
      coluna("ci.start_date", &LinhaEvento::inicio),
      coluna_opcional(item, "ci", "end_date", &LinhaEvento::fim),
      coluna_opcional(item, "ci", "description", &LinhaEvento::descricao),
      coluna_opcional(lugar, "l", "title", &LinhaEvento::local_titulo),
      coluna_opcional(lugar, "l", "address", &LinhaEvento::local_endereco),
      coluna_opcional(item, "ci", "creation_date", &LinhaEvento::criacao),
      coluna_opcional(item, "ci", "unique_identifier", &LinhaEvento::identificador),
      coluna_opcional(item, "ci", "UUID", &LinhaEvento::uuid),
      coluna_opcional(item, "ci", "all_day", &LinhaEvento::dia_inteiro),
  };
  const std::string sql_eventos = fmt::format(
      "SELECT {}\n"
      "           FROM CalendarItem ci {} WHERE ci.start_date IS NOT NULL",
      colunas_eventos.lista(), com_lugar ? "LEFT JOIN Location l ON l.ROWID = ci.location_id" : "");
  db::Statement st_eventos = TRY(banco.prepare(sql_eventos));
  std::vector<LinhaEvento> eventos = TRY(ler_linhas(st_eventos, "o Calendário", colunas_eventos));

  std::vector<ItemDaAgenda> out;
  for (LinhaEvento& e : eventos) {
    auto it = por_evento.find(e.id);
    if (it == por_evento.end() || (it->second.telefones.empty() && it->second.emails.empty())) continue;
    std::optional<std::string> titulo_local = texto_aparado(std::move(e.local_titulo));
    std::optional<std::string> endereco = texto_aparado(std::move(e.local_endereco));
    std::optional<std::string> local;
    // "Sala 2" with "Rua A" gives "Sala 2 — Rua A". Equal texts appear once, a single one stands
    // alone, and with neither the place stays empty.
    if (titulo_local && endereco && *titulo_local != *endereco) {
      local = *titulo_local + " — " + *endereco;
    } else if (titulo_local) {
      local = std::move(titulo_local);
    } else {
      local = std::move(endereco);
    }
    std::string titulo = texto_aparado(std::move(e.resumo)).value_or("Reunião");
    std::string chave;
    // The start is part of this key, so rows that share an identifier but begin at different times
    // stay apart: "abc" at 700000000.5 gives "abc#700000000". The start goes in as the database
    // holds it, before the conversion to milliseconds.
    if (auto id = texto_aparado(std::move(e.identificador))) {
      chave = fmt::format("{}#{}", *id, inteiro_truncado(e.inicio));
    } else if (auto uuid = texto_aparado(std::move(e.uuid))) {
      chave = std::move(*uuid);
    } else {
      // The last resort derives the key from the row, its creation time and the title, with
      // "Reunião" already filled in. It needs the title before that is moved into the record
      // below.
      chave = chave_estavel(e.id, e.criacao, titulo);
    }

    ItemDaAgenda r;
    r.tipo = "meeting";
    r.chave = std::move(chave);
    r.titulo = std::move(titulo);
    r.inicio = ms_desde_1970(e.inicio);
    r.fim = ms_desde_1970(e.fim);
    // NULL and 0 both mean an event with hours.
    r.dia_inteiro = e.dia_inteiro && *e.dia_inteiro != 0;
    r.concluida = false;
    r.local = std::move(local);
    r.notas = texto_aparado(std::move(e.descricao));
    r.telefones = it->second.telefones;
    r.emails = it->second.emails;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zeva::celular
