/*
 * Reduces the rows of a call database to one record per call with a single other party. The two
 * required tables are probed first, then one query gives a row per event and participant, and
 * neighbouring rows of one event are folded into a Chamada. A second pass drops what is not
 * one-to-one and derives direction, outcome and key. The folding depends on the query's order by
 * event.
 */
#include "celular/ligacoes.hpp"

#include <cmath>

#include <fmt/format.h>

#include "celular/datas.hpp"
#include "celular/linhas.hpp"
#include "core/text.hpp"

namespace zeva::celular {
namespace {

// One row of the join, so an event's own fields repeat for each participant. `evento` is the one
// member that refuses a NULL.
struct LinhaLigacao {
  int64_t evento = 0;
  std::optional<double> data;
  std::optional<double> duracao;
  std::optional<int64_t> desfecho;
  std::optional<std::string> call_id;
  std::optional<std::string> criador;
  std::optional<std::string> grupo;
  std::optional<int64_t> entrada;
  std::optional<int64_t> video;
  std::optional<std::string> participante;
};

// One event gathered from its rows. `participantes` holds at most two distinct phones without the
// owner's, and an empty string there stands for a participant whose phone could not be found.
struct Chamada {
  int64_t evento = 0;
  std::optional<int64_t> desfecho;
  std::optional<int64_t> entrada;
  std::vector<std::string> participantes;
  std::optional<std::string> call_id;
  std::optional<std::string> criador;
  double data = 0;
  double duracao = 0;
  bool grupo = false;
  bool video = false;
};

}  // namespace

Result<std::vector<LigacaoDoWhatsapp>> ler_ligacoes_whatsapp(db::Database& banco, const MapaDeLids& lids,
                                                             const std::optional<std::string>& dono) {
  const ConjuntoDeColunas evento = colunas_da_tabela(banco, "ZWACDCALLEVENT");
  const ConjuntoDeColunas participante = colunas_da_tabela(banco, "ZWACDCALLEVENTPARTICIPANT");
  // A missing table probes as an empty set, so it also ends here with the format text instead of
  // an SQLite error from prepare.
  if (!evento.contains("ZDATE") || !participante.contains("ZJIDSTRING"))
    return fail(std::string(TEXTO_FORMATO_LIGACOES));
  ConjuntoDeColunas agregado = colunas_da_tabela(banco, "ZWAAGGREGATECALLEVENT");
  const bool com_agregado = agregado.contains("Z_PK");
  // The LEFT JOIN keeps an event that has no aggregate row; its direction must then come from the
  // call's creator.
  const std::string juncao = com_agregado ? "LEFT JOIN ZWAAGGREGATECALLEVENT a ON a.Z_PK = e.Z1CALLEVENTS" : "";
  // Without its join the aggregate's columns cannot be named: they read as NULL, like absent ones.
  if (!com_agregado) agregado.clear();
  const ColunasDaLinha colunas{
      coluna("e.Z_PK", &LinhaLigacao::evento),
      coluna("e.ZDATE", &LinhaLigacao::data),
      coluna_opcional(evento, "e", "ZDURATION", &LinhaLigacao::duracao),
      coluna_opcional(evento, "e", "ZOUTCOME", &LinhaLigacao::desfecho),
      coluna_opcional(evento, "e", "ZCALLIDSTRING", &LinhaLigacao::call_id),
      coluna_opcional(evento, "e", "ZGROUPCALLCREATORUSERJIDSTRING", &LinhaLigacao::criador),
      coluna_opcional(evento, "e", "ZGROUPJIDSTRING", &LinhaLigacao::grupo),
      coluna_opcional(agregado, "a", "ZINCOMING", &LinhaLigacao::entrada),
      coluna_opcional(agregado, "a", "ZVIDEO", &LinhaLigacao::video),
      coluna("p.ZJIDSTRING", &LinhaLigacao::participante),
  };
  // The inner join on participants leaves out an event that has none. Events with the same
  // Z1CALLEVENTS value get the same participants.
  const std::string sql = fmt::format(
      "SELECT {}\n"
      "           FROM ZWACDCALLEVENT e\n"
      "           JOIN ZWACDCALLEVENTPARTICIPANT p ON p.Z1PARTICIPANTS = e.Z1CALLEVENTS\n"
      "           {}\n"
      "          ORDER BY e.Z_PK",
      colunas.lista(), juncao);
  const std::optional<std::string> fone_do_dono = dono ? telefone_do_jid(*dono, lids) : std::nullopt;

  db::Statement st = TRY(banco.prepare(sql));
  std::vector<LinhaLigacao> linhas = TRY(ler_linhas(st, "as ligações", colunas));

  std::vector<Chamada> chamadas;
  for (LinhaLigacao& l : linhas) {
    if (!l.data) continue;
    // The ORDER BY keeps an event's rows together, so comparing with the last Chamada is enough.
    if (chamadas.empty() || chamadas.back().evento != l.evento) {
      Chamada c;
      c.evento = l.evento;
      c.desfecho = l.desfecho;
      c.entrada = l.entrada;
      // A blank id counts as absent, which later leads to the reserve key.
      if (l.call_id) {
        std::string id(trim_ws(*l.call_id));
        if (!id.empty()) c.call_id = std::move(id);
      }
      c.criador = std::move(l.criador);
      c.data = *l.data;
      c.duracao = l.duracao && *l.duracao > 0 ? *l.duracao : 0.0;  // NaN fails the test: 0
      c.grupo = l.grupo && !trim_ws(*l.grupo).empty();
      c.video = l.video && *l.video == 1;
      chamadas.push_back(std::move(c));
    }
    Chamada& c = chamadas.back();
    // An unknown phone becomes "" and still counts as a party: one known phone plus one unknown
    // makes two, and the call is left out.
    const std::string fone = l.participante ? telefone_do_jid(*l.participante, lids).value_or("") : "";
    if (fone_do_dono && fone == *fone_do_dono) continue;
    // Two distinct parties already rule the call out, so a hostile event with many participant rows
    // costs no more than one with two.
    if (c.participantes.size() >= 2) continue;
    // The list has zero or one entry here, so looking at the first is a complete test for
    // duplicates.
    if (c.participantes.empty() || c.participantes[0] != fone) c.participantes.push_back(fone);
  }

  std::vector<LigacaoDoWhatsapp> out;
  for (Chamada& c : chamadas) {
    if (c.grupo || c.participantes.size() != 1 || c.participantes[0].empty()) continue;
    const std::string& telefone = c.participantes[0];
    bool entrada;
    // The aggregate's value wins over the creator, and anything but 1 means outgoing.
    if (c.entrada) {
      entrada = *c.entrada == 1;
    } else if (c.criador) {
      // A creator whose phone cannot be found equals no phone, so the call counts as outgoing.
      entrada = telefone_do_jid(*c.criador, lids) == std::optional<std::string>(telefone);
    } else {
      continue;  // no way to tell the direction
    }
    std::string desfecho;
    // An absent outcome equals neither 1 nor 4 and falls to the duration: 12.5 gives "atendida", 0
    // gives "perdida".
    if (c.desfecho == 1) desfecho = "perdida";
    else if (c.desfecho == 4) desfecho = "recusada";
    else desfecho = c.duracao > 0 ? "atendida" : "perdida";

    LigacaoDoWhatsapp r;
    if (c.call_id) {
      r.call_id = std::move(*c.call_id);
      r.chave_reserva = false;
    } else {
      // Built from the event's own date and phone, so reading the same row again gives the same
      // key.
      r.call_id = fmt::format("ios-{}-{}", inteiro_truncado(c.data), telefone);
      r.chave_reserva = true;
    }
    r.telefone = telefone;
    r.em = ms_desde_1970(c.data);
    r.duracao = c.duracao;
    r.video = c.video;
    r.entrada = entrada;
    r.desfecho = std::move(desfecho);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zeva::celular
