#include "celular/lembretes.hpp"

#include <fmt/format.h>

#include "celular/datas.hpp"
#include "celular/linhas.hpp"
#include "celular/texto_livre.hpp"

namespace zeva::celular {
namespace {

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

Result<LinhaLembrete> converter(const Linha& l) {
  LinhaLembrete r;
  r.pk = TRY(l.inteiro(0));
  r.titulo = TRY(l.texto_opcional(1));
  r.notas = TRY(l.texto_opcional(2));
  r.prazo = TRY(l.real_opcional(3));
  r.concluido = TRY(l.inteiro_opcional(4));
  r.criacao = TRY(l.real_opcional(5));
  r.identificador = TRY(l.texto_opcional(6));
  r.conclusao = TRY(l.real_opcional(7));
  r.dia_inteiro = TRY(l.inteiro_opcional(8));
  return r;
}

}  // namespace

Result<std::vector<ItemDaAgenda>> ler_lembretes(db::Database& banco) {
  const ConjuntoDeColunas c = colunas_da_tabela(banco, "ZREMCDREMINDER");
  if (!c.contains("ZTITLE")) return fail(std::string(TEXTO_FORMATO_LEMBRETES));
  const std::string sql = fmt::format(
      "SELECT Z_PK, ZTITLE, {}, {}, {}, {}, {}, {}, {} FROM ZREMCDREMINDER WHERE coalesce({}, 0) = 0",
      coluna_ou_null(c, "", "ZNOTES"), coluna_ou_null(c, "", "ZDUEDATE"), coluna_ou_null(c, "", "ZCOMPLETED"),
      coluna_ou_null(c, "", "ZCREATIONDATE"), coluna_ou_null(c, "", "ZCKIDENTIFIER"),
      coluna_ou_null(c, "", "ZCOMPLETIONDATE"), coluna_ou_null(c, "", "ZALLDAY"),
      coluna_ou_null(c, "", "ZMARKEDFORDELETION"));
  db::Statement st = TRY(banco.prepare(sql));
  std::vector<LinhaLembrete> linhas = TRY(ler_linhas(st, "os Lembretes", converter));

  std::vector<ItemDaAgenda> out;
  for (LinhaLembrete& l : linhas) {
    std::optional<std::string> titulo = texto_aparado(std::move(l.titulo));
    if (!titulo) continue;
    std::optional<std::string> notas = texto_aparado(std::move(l.notas));
    // The line feed keeps a number at the title's end from joining one at the notes' start.
    TelefonesEEmails achados = extrair_telefones_e_emails(*titulo + "\n" + notas.value_or(""));
    if (achados.telefones.empty() && achados.emails.empty()) continue;
    std::optional<std::string> chave = texto_aparado(std::move(l.identificador));
    if (!chave) chave = chave_estavel(l.pk, l.criacao, *titulo);
    const bool concluida = l.concluido && *l.concluido == 1;

    ItemDaAgenda item;
    item.tipo = "task";
    item.chave = std::move(*chave);
    item.titulo = std::move(*titulo);
    item.prazo = ms_desde_1970(l.prazo);
    item.dia_inteiro = l.dia_inteiro && *l.dia_inteiro != 0;
    item.concluida = concluida;
    if (concluida) item.concluida_em = ms_desde_1970(l.conclusao);
    item.notas = std::move(notas);
    item.telefones = std::move(achados.telefones);
    item.emails = std::move(achados.emails);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace zeva::celular
