#include "celular/ligacoes.hpp"

#include <cmath>

#include <fmt/format.h>

#include "celular/datas.hpp"
#include "celular/linhas.hpp"
#include "core/text.hpp"

namespace zeva::celular {
namespace {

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

Result<LinhaLigacao> converter(const Linha& l) {
  LinhaLigacao r;
  r.evento = TRY(l.inteiro(0));
  r.data = TRY(l.real_opcional(1));
  r.duracao = TRY(l.real_opcional(2));
  r.desfecho = TRY(l.inteiro_opcional(3));
  r.call_id = TRY(l.texto_opcional(4));
  r.criador = TRY(l.texto_opcional(5));
  r.grupo = TRY(l.texto_opcional(6));
  r.entrada = TRY(l.inteiro_opcional(7));
  r.video = TRY(l.inteiro_opcional(8));
  r.participante = TRY(l.texto_opcional(9));
  return r;
}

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
  if (!evento.contains("ZDATE") || !participante.contains("ZJIDSTRING"))
    return fail(std::string(TEXTO_FORMATO_LIGACOES));
  const ConjuntoDeColunas agregado = colunas_da_tabela(banco, "ZWAAGGREGATECALLEVENT");
  const std::string juncao =
      agregado.contains("Z_PK") ? "LEFT JOIN ZWAAGGREGATECALLEVENT a ON a.Z_PK = e.Z1CALLEVENTS" : "";
  const std::string sql = fmt::format(
      "SELECT e.Z_PK, e.ZDATE, {}, {}, {}, {}, {}, {}, {}, p.ZJIDSTRING\n"
      "           FROM ZWACDCALLEVENT e\n"
      "           JOIN ZWACDCALLEVENTPARTICIPANT p ON p.Z1PARTICIPANTS = e.Z1CALLEVENTS\n"
      "           {}\n"
      "          ORDER BY e.Z_PK",
      coluna_ou_null(evento, "e", "ZDURATION"), coluna_ou_null(evento, "e", "ZOUTCOME"),
      coluna_ou_null(evento, "e", "ZCALLIDSTRING"), coluna_ou_null(evento, "e", "ZGROUPCALLCREATORUSERJIDSTRING"),
      coluna_ou_null(evento, "e", "ZGROUPJIDSTRING"), coluna_ou_null(agregado, "a", "ZINCOMING"),
      coluna_ou_null(agregado, "a", "ZVIDEO"), juncao);
  const std::optional<std::string> fone_do_dono = dono ? telefone_do_jid(*dono, lids) : std::nullopt;

  db::Statement st = TRY(banco.prepare(sql));
  std::vector<LinhaLigacao> linhas = TRY(ler_linhas(st, "as ligações", converter));

  std::vector<Chamada> chamadas;
  for (LinhaLigacao& l : linhas) {
    if (!l.data) continue;
    if (chamadas.empty() || chamadas.back().evento != l.evento) {
      Chamada c;
      c.evento = l.evento;
      c.desfecho = l.desfecho;
      c.entrada = l.entrada;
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
    const std::string fone = l.participante ? telefone_do_jid(*l.participante, lids).value_or("") : "";
    if (fone_do_dono && fone == *fone_do_dono) continue;
    // Two distinct parties already rule the call out, so a hostile event with many participant rows
    // costs no more than one with two.
    if (c.participantes.size() >= 2) continue;
    if (c.participantes.empty() || c.participantes[0] != fone) c.participantes.push_back(fone);
  }

  std::vector<LigacaoDoWhatsapp> out;
  for (Chamada& c : chamadas) {
    if (c.grupo || c.participantes.size() != 1 || c.participantes[0].empty()) continue;
    const std::string& telefone = c.participantes[0];
    bool entrada;
    if (c.entrada) {
      entrada = *c.entrada == 1;
    } else if (c.criador) {
      entrada = telefone_do_jid(*c.criador, lids) == std::optional<std::string>(telefone);
    } else {
      continue;  // no way to tell the direction
    }
    std::string desfecho;
    if (c.desfecho == 1) desfecho = "perdida";
    else if (c.desfecho == 4) desfecho = "recusada";
    else desfecho = c.duracao > 0 ? "atendida" : "perdida";

    LigacaoDoWhatsapp r;
    if (c.call_id) {
      r.call_id = std::move(*c.call_id);
      r.chave_reserva = false;
    } else {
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
