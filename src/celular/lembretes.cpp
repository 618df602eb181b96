/*
 * Turns reminders into agenda items, keeping only those whose title or notes contain a phone
 * number or an e-mail address. The schema is checked first, then the rows are read into raw
 * records, and each record is trimmed, searched and converted in turn. A column absent from the
 * table reads as null, so only a missing title column is refused as an unknown format.
 */
#include "celular/lembretes.hpp"

#include <fmt/format.h>

#include "celular/datas.hpp"
#include "celular/linhas.hpp"
#include "celular/texto_livre.hpp"

namespace zeva::celular {
namespace {

// One row as stored. The fields are optional because a value may be null or its column absent;
// only the primary key is required.
struct LinhaLembrete {
  int64_t pk = 0;
  std::optional<std::string> titulo;
  std::optional<std::string> notas;
  std::optional<double> prazo;
  std::optional<int64_t> concluido;
  std::optional<double> criacao;
  std::optional<std::string> identificador;
  std::optional<double> conclusao;
  std::optional<int64_t> dia_inteiro;
};

}  // namespace

Result<std::vector<ItemDaAgenda>> ler_lembretes(db::Database& banco) {
  const ConjuntoDeColunas c = colunas_da_tabela(banco, "ZREMCDREMINDER");
  if (!c.contains("ZTITLE")) return fail(std::string(TEXTO_FORMATO_LEMBRETES));
  const ColunasDaLinha colunas{
      coluna("Z_PK", &LinhaLembrete::pk),
      coluna("ZTITLE", &LinhaLembrete::titulo),
      coluna_opcional(c, "", "ZNOTES", &LinhaLembrete::notas),
      coluna_opcional(c, "", "ZDUEDATE", &LinhaLembrete::prazo),
      coluna_opcional(c, "", "ZCOMPLETED", &LinhaLembrete::concluido),
      coluna_opcional(c, "", "ZCREATIONDATE", &LinhaLembrete::criacao),
      coluna_opcional(c, "", "ZCKIDENTIFIER", &LinhaLembrete::identificador),
      coluna_opcional(c, "", "ZCOMPLETIONDATE", &LinhaLembrete::conclusao),
      coluna_opcional(c, "", "ZALLDAY", &LinhaLembrete::dia_inteiro),
  };
  // Coalesce makes a null deletion mark, or a table without that column, count as not deleted.
  const std::string sql = fmt::format("SELECT {} FROM ZREMCDREMINDER WHERE coalesce({}, 0) = 0", colunas.lista(),
                                      coluna_ou_null(c, "", "ZMARKEDFORDELETION"));
  db::Statement st = TRY(banco.prepare(sql));
  std::vector<LinhaLembrete> linhas = TRY(ler_linhas(st, "os Lembretes", colunas));

  std::vector<ItemDaAgenda> out;
  for (LinhaLembrete& l : linhas) {
    // A reminder with nothing left as its title is dropped here, even if its notes hold a phone
    // number.
    std::optional<std::string> titulo = texto_aparado(std::move(l.titulo));
    if (!titulo) continue;
    std::optional<std::string> notas = texto_aparado(std::move(l.notas));
    // The line feed keeps a number at the title's end from joining one at the notes' start.
    TelefonesEEmails achados = extrair_telefones_e_emails(*titulo + "\n" + notas.value_or(""));
    // One phone or one e-mail is enough to keep the reminder.
    if (achados.telefones.empty() && achados.emails.empty()) continue;
    std::optional<std::string> chave = texto_aparado(std::move(l.identificador));
    // Without an identifier, the key is derived from the row's primary key, creation date and
    // title. This has to run before the title is moved into the item below.
    if (!chave) chave = chave_estavel(l.pk, l.criacao, *titulo);
    // Completion requires exactly 1, while the all-day flag further down accepts any non-zero
    // value: a stored 2 means not completed, but all-day.
    const bool concluida = l.concluido && *l.concluido == 1;

    ItemDaAgenda item;
    item.tipo = "task";
    item.chave = std::move(*chave);
    item.titulo = std::move(*titulo);
    item.prazo = ms_desde_1970(l.prazo);
    item.dia_inteiro = l.dia_inteiro && *l.dia_inteiro != 0;
    item.concluida = concluida;
    // A completion date left on a reminder that is not completed is ignored.
    if (concluida) item.concluida_em = ms_desde_1970(l.conclusao);
    item.notas = std::move(notas);
    item.telefones = std::move(achados.telefones);
    item.emails = std::move(achados.emails);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace zeva::celular
