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

// One event's invitee addresses, each list without repeated texts, in order of first appearance.
struct Convidados {
  std::vector<std::string> telefones;
  std::vector<std::string> emails;
  std::unordered_set<std::string> vistos_t, vistos_e;

  void adicionar(const std::optional<std::string>& bruto) {
    if (!bruto) return;
    std::string_view t = trim_ws(*bruto);
    // The prefixes are compared byte for byte: "TEL:" or "MAILTO:" are not recognised.
    if (t.starts_with("tel:")) {
      std::string fone(t.substr(4));
      if (vistos_t.insert(fone).second) telefones.push_back(std::move(fone));
      return;
    }
    if (t.size() >= 7 && t.starts_with("mailto:")) t.remove_prefix(7);
    if (t.find('@') == std::string_view::npos) return;
    std::string email(t);
    if (vistos_e.insert(email).second) emails.push_back(std::move(email));
  }
};

struct LinhaConvidado {
  std::optional<int64_t> dono;
  std::optional<std::string> email;
  std::optional<std::string> endereco;
};

Result<LinhaConvidado> converter_convidado(const Linha& l) {
  LinhaConvidado r;
  r.dono = TRY(l.inteiro_opcional(0));
  r.email = TRY(l.texto_opcional(1));
  r.endereco = TRY(l.texto_opcional(2));
  return r;
}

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

Result<LinhaEvento> converter_evento(const Linha& l) {
  LinhaEvento r;
  r.id = TRY(l.inteiro(0));
  r.resumo = TRY(l.texto_opcional(1));
  r.inicio = TRY(l.real(2));
  r.fim = TRY(l.real_opcional(3));
  r.descricao = TRY(l.texto_opcional(4));
  r.local_titulo = TRY(l.texto_opcional(5));
  r.local_endereco = TRY(l.texto_opcional(6));
  r.criacao = TRY(l.real_opcional(7));
  r.identificador = TRY(l.texto_opcional(8));
  r.uuid = TRY(l.texto_opcional(9));
  r.dia_inteiro = TRY(l.inteiro_opcional(10));
  return r;
}

}  // namespace

Result<std::vector<ItemDaAgenda>> ler_calendario(db::Database& banco) {
  const ConjuntoDeColunas item = colunas_da_tabela(banco, "CalendarItem");
  const ConjuntoDeColunas lugar = colunas_da_tabela(banco, "Location");
  const ConjuntoDeColunas participante = colunas_da_tabela(banco, "Participant");
  const ConjuntoDeColunas identidade = colunas_da_tabela(banco, "Identity");
  if (!item.contains("start_date") || !participante.contains("owner_id"))
    return fail(std::string(TEXTO_FORMATO_CALENDARIO));
  const bool com_identidade = identidade.contains("address") && participante.contains("identity_id");
  const bool com_lugar = lugar.contains("title") && item.contains("location_id");

  const std::string sql_convidados = fmt::format(
      "SELECT p.owner_id, {}, {} FROM Participant p {} WHERE {} = 7", coluna_ou_null(participante, "p", "email"),
      com_identidade ? "i.address" : "NULL", com_identidade ? "LEFT JOIN Identity i ON i.ROWID = p.identity_id" : "",
      coluna_ou_null(participante, "p", "entity_type"));
  db::Statement st_convidados = TRY(banco.prepare(sql_convidados));
  std::vector<LinhaConvidado> convidados =
      TRY(ler_linhas(st_convidados, "os convidados do Calendário", converter_convidado));
  std::unordered_map<int64_t, Convidados> por_evento;
  for (const LinhaConvidado& c : convidados) {
    if (!c.dono) continue;
    Convidados& entrada = por_evento[*c.dono];
    entrada.adicionar(c.email);
    entrada.adicionar(c.endereco);
  }

  const std::string sql_eventos = fmt::format(
      "SELECT ci.ROWID, {}, ci.start_date, {}, {}, {}, {}, {}, {}, {}, {}\n"
      "           FROM CalendarItem ci {} WHERE ci.start_date IS NOT NULL",
      coluna_ou_null(item, "ci", "summary"), coluna_ou_null(item, "ci", "end_date"),
      coluna_ou_null(item, "ci", "description"), coluna_ou_null(lugar, "l", "title"),
      coluna_ou_null(lugar, "l", "address"), coluna_ou_null(item, "ci", "creation_date"),
      coluna_ou_null(item, "ci", "unique_identifier"), coluna_ou_null(item, "ci", "UUID"),
      coluna_ou_null(item, "ci", "all_day"), com_lugar ? "LEFT JOIN Location l ON l.ROWID = ci.location_id" : "");
  db::Statement st_eventos = TRY(banco.prepare(sql_eventos));
  std::vector<LinhaEvento> eventos = TRY(ler_linhas(st_eventos, "o Calendário", converter_evento));

  std::vector<ItemDaAgenda> out;
  for (LinhaEvento& e : eventos) {
    auto it = por_evento.find(e.id);
    if (it == por_evento.end() || (it->second.telefones.empty() && it->second.emails.empty())) continue;
    std::optional<std::string> titulo_local = texto_aparado(std::move(e.local_titulo));
    std::optional<std::string> endereco = texto_aparado(std::move(e.local_endereco));
    std::optional<std::string> local;
    if (titulo_local && endereco && *titulo_local != *endereco) {
      local = *titulo_local + " — " + *endereco;
    } else if (titulo_local) {
      local = std::move(titulo_local);
    } else {
      local = std::move(endereco);
    }
    std::string titulo = texto_aparado(std::move(e.resumo)).value_or("Reunião");
    std::string chave;
    if (auto id = texto_aparado(std::move(e.identificador))) {
      chave = fmt::format("{}#{}", *id, inteiro_truncado(e.inicio));
    } else if (auto uuid = texto_aparado(std::move(e.uuid))) {
      chave = std::move(*uuid);
    } else {
      chave = chave_estavel(e.id, e.criacao, titulo);
    }

    ItemDaAgenda r;
    r.tipo = "meeting";
    r.chave = std::move(chave);
    r.titulo = std::move(titulo);
    r.inicio = ms_desde_1970(e.inicio);
    r.fim = ms_desde_1970(e.fim);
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
