/*
 * Builds one SELECT to fit the columns this database has, then turns each row into a record and
 * hands it to the callback. A row becomes a record only once it yields a text and that text yields
 * a phone number or an e-mail address. Title and key fall back on values derived from the rest of
 * the row, so they are settled before the text is moved away. The overload that returns a list
 * runs the streaming one and collects.
 */
#include "celular/notas.hpp"

#include <fmt/format.h>

#include "celular/corpo_da_nota.hpp"
#include "celular/datas.hpp"
#include "celular/linhas.hpp"
#include "celular/log_celular.hpp"
#include "celular/texto_livre.hpp"
#include "core/log.hpp"

namespace zeva::celular {
namespace {

struct LinhaNota {
  int64_t pk = 0;
  std::optional<std::string> titulo;
  std::optional<std::string> snippet;
  std::optional<double> modificacao;
  std::optional<std::string> identificador;
  std::optional<std::vector<uint8_t>> dados;
};

// The text before the first line feed, cut after 80 characters (not bytes).
std::string primeira_linha(const std::string& texto) {
  const std::string_view linha = std::string_view(texto).substr(0, texto.find('\n'));
  size_t caracteres = 0, i = 0;
  for (; i < linha.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the loop can
    // stop only where a character begins: of 81 "é" (162 bytes) it keeps 80, stopping at i = 160.
    if ((static_cast<unsigned char>(linha[i]) & 0xC0) != 0x80) {
      if (caracteres == 80) break;
      ++caracteres;
    }
  }
  return std::string(linha.substr(0, i));
}

}  // namespace

Result<void> ler_notas(db::Database& banco, const ParaCadaRegistro<Nota>& cada) {
  const ConjuntoDeColunas dados = colunas_da_tabela(banco, "ZICNOTEDATA");
  const ConjuntoDeColunas objetos = colunas_da_tabela(banco, "ZICCLOUDSYNCINGOBJECT");
  if (!dados.contains("ZDATA") || !dados.contains("ZNOTE")) return fail(std::string(TEXTO_FORMATO_NOTAS));
  // Both columns or no filter: the join needs ZFOLDER and the condition ZFOLDERTYPE. Without them
  // "1 = 1" keeps the statement's last AND valid.
  const bool filtro_de_pasta = objetos.contains("ZFOLDER") && objetos.contains("ZFOLDERTYPE");
  const std::string juncao = filtro_de_pasta ? "LEFT JOIN ZICCLOUDSYNCINGOBJECT pasta ON pasta.Z_PK = n.ZFOLDER" : "";
  // A note without a folder gets NULL from the LEFT JOIN; coalesce makes it 0, which passes. A
  // bare NULL <> 1 would drop the note.
  const std::string condicao = filtro_de_pasta ? "coalesce(pasta.ZFOLDERTYPE, 0) <> 1" : "1 = 1";
  const ColunasDaLinha colunas{
      coluna("n.Z_PK", &LinhaNota::pk),
      coluna_opcional(objetos, "n", "ZTITLE1", &LinhaNota::titulo),
      coluna_opcional(objetos, "n", "ZSNIPPET", &LinhaNota::snippet),
      coluna_opcional(objetos, "n", "ZMODIFICATIONDATE1", &LinhaNota::modificacao),
      coluna_opcional(objetos, "n", "ZIDENTIFIER", &LinhaNota::identificador),
      coluna("d.ZDATA", &LinhaNota::dados),
  };
  const std::string sql = fmt::format(
      "SELECT {} FROM ZICCLOUDSYNCINGOBJECT n\n"
      "           JOIN ZICNOTEDATA d ON d.ZNOTE = n.Z_PK {}\n"
      "          WHERE coalesce({}, 0) = 0 AND coalesce({}, 0) = 0 AND {}",
      colunas.lista(), juncao, coluna_ou_null(objetos, "n", "ZISPASSWORDPROTECTED"),
      coluna_ou_null(objetos, "n", "ZMARKEDFORDELETION"), condicao);
  db::Statement st = TRY(banco.prepare(sql));

  uint64_t grandes_demais = 0;
  auto lidas = ler_linhas_uma_a_uma(st, "as Notas", colunas, [&](LinhaNota&& l) {
    std::optional<std::string> corpo;
    if (l.dados) {
      TextoDaNota t = texto_do_corpo_da_nota(*l.dados);
      l.dados.reset();  // a body may be megabytes; drop it as soon as it is read
      // An oversized body drops the whole note, even one whose snippet could have served.
      if (t.grande_demais) {
        ++grandes_demais;
        return;
      }
      corpo = std::move(t.texto);
    }
    std::optional<std::string> texto = corpo ? std::move(corpo) : texto_aparado(std::move(l.snippet));
    if (!texto) return;
    std::optional<std::string> titulo = texto_aparado(std::move(l.titulo));
    if (!titulo) titulo = primeira_linha(*texto);
    TelefonesEEmails achados = extrair_telefones_e_emails(*texto);
    if (achados.telefones.empty() && achados.emails.empty()) return;
    std::optional<std::string> chave = texto_aparado(std::move(l.identificador));
    // The fallback key takes the final title, so the title must be settled first and moved into
    // the record only afterwards.
    if (!chave) chave = chave_estavel(l.pk, l.modificacao, *titulo);

    Nota n;
    n.chave = std::move(*chave);
    n.titulo = std::move(*titulo);
    n.texto = std::move(*texto);
    n.em = ms_desde_1970(l.modificacao);
    n.telefones = std::move(achados.telefones);
    n.emails = std::move(achados.emails);
    cada(std::move(n));
  });
  if (grandes_demais > 0) {
    logf(Level::Warn, LOG_CELULAR, "[celular] {} nota(s) acima de {} MiB ficaram de fora", grandes_demais, 8);
  }
  return lidas;
}

Result<std::vector<Nota>> ler_notas(db::Database& banco) {
  return juntar_registros<Nota>([&](const ParaCadaRegistro<Nota>& cada) { return ler_notas(banco, cada); });
}

}  // namespace zeva::celular
