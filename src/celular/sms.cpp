#include "celular/sms.hpp"

#include <cstring>

#include <fmt/format.h>

#include "celular/datas.hpp"
#include "celular/linhas.hpp"
#include "core/text.hpp"

namespace zeva::celular {
namespace {

struct LinhaSms {
  std::string guid;
  std::optional<std::string> text;
  std::optional<std::vector<uint8_t>> attributed_body;
  std::optional<double> date;
  std::optional<int64_t> is_from_me;
  std::optional<std::string> endereco;
  std::optional<std::string> destination_caller_id;
  int64_t participantes = 0;
};

// The columns in SELECT order, for the probed message table and whether the conversation joins are
// usable: with them, a message without a handle takes its conversation's first participant, and
// the conversation's participants are counted; without them, NULL and 1 stand in.
auto colunas_do_sms(const ConjuntoDeColunas& message, bool juncoes) {
  const std::string primeiro_participante =
      juncoes ? "(SELECT h2.id FROM chat_message_join cmj JOIN chat_handle_join chj ON chj.chat_id = cmj.chat_id\n"
                "                JOIN handle h2 ON h2.ROWID = chj.handle_id WHERE cmj.message_id = m.ROWID LIMIT 1)"
              : "NULL";
  const std::string participantes =
      juncoes ? "(SELECT count(*) FROM chat_handle_join chj WHERE chj.chat_id = (SELECT cmj.chat_id FROM "
                "chat_message_join cmj WHERE cmj.message_id = m.ROWID LIMIT 1))"
              : "1";
  return ColunasDaLinha{
      coluna("m.guid", &LinhaSms::guid),
      coluna_opcional(message, "m", "text", &LinhaSms::text),
      coluna_opcional(message, "m", "attributedBody", &LinhaSms::attributed_body),
      coluna("m.date", &LinhaSms::date),
      coluna("m.is_from_me", &LinhaSms::is_from_me),
      coluna(fmt::format("coalesce(h.id, {})", primeiro_participante), &LinhaSms::endereco),
      coluna_opcional(message, "m", "destination_caller_id", &LinhaSms::destination_caller_id),
      coluna(participantes, &LinhaSms::participantes),
  };
}

struct ConsultaDoSms {
  decltype(colunas_do_sms({}, false)) colunas;
  std::string sql;
};

Result<ConsultaDoSms> consulta_do_sms(db::Database& banco) {
  const ConjuntoDeColunas message = colunas_da_tabela(banco, "message");
  const ConjuntoDeColunas handle = colunas_da_tabela(banco, "handle");
  if (!message.contains("guid") || !handle.contains("id")) return fail(std::string(TEXTO_FORMATO_SMS));
  bool juncoes = colunas_da_tabela(banco, "chat_message_join").contains("message_id");
  if (juncoes) juncoes = colunas_da_tabela(banco, "chat_handle_join").contains("handle_id");
  ConsultaDoSms c{colunas_do_sms(message, juncoes), {}};
  c.sql = fmt::format(
      "SELECT {}\n"
      "           FROM message m LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
      "          WHERE coalesce({}, 0) = 0 AND coalesce({}, 0) = 0",
      c.colunas.lista(), coluna_ou_null(message, "m", "associated_message_type"),
      coluna_ou_null(message, "m", "item_type"));
  return c;
}

}  // namespace

std::optional<std::string> texto_do_attributed_body(std::span<const uint8_t> d) {
  if (d.size() < 8) return std::nullopt;
  size_t p = 0;
  bool achou = false;
  for (; p + 8 <= d.size(); ++p) {
    if (std::memcmp(d.data() + p, "NSString", 8) == 0) {
      achou = true;
      break;
    }
  }
  if (!achou) return std::nullopt;
  // The 5 bytes between "NSString" and the marker are class bookkeeping that the text does not need.
  if (p + 13 >= d.size()) return std::nullopt;
  const uint8_t marca = d[p + 13];
  uint64_t tamanho = 0;
  size_t inicio = 0;
  if (marca < 0x80) {
    tamanho = marca;
    inicio = p + 14;
  } else if (marca == 0x81) {
    if (p + 15 >= d.size()) return std::nullopt;
    tamanho = d[p + 14] | (uint64_t{d[p + 15]} << 8);
    inicio = p + 16;
  } else if (marca == 0x82) {
    if (p + 17 >= d.size()) return std::nullopt;
    tamanho = d[p + 14] | (uint64_t{d[p + 15]} << 8) | (uint64_t{d[p + 16]} << 16) | (uint64_t{d[p + 17]} << 24);
    inicio = p + 18;
  } else {
    return std::nullopt;
  }
  if (inicio > d.size() || tamanho > d.size() - inicio) return std::nullopt;
  const std::string_view texto(reinterpret_cast<const char*>(d.data() + inicio), static_cast<size_t>(tamanho));
  if (!is_utf8(texto)) return std::nullopt;
  return texto_de_mensagem(std::string(texto));
}

Result<std::string> sql_do_sms(db::Database& banco) { return TRY(consulta_do_sms(banco)).sql; }

Result<std::vector<MensagemSms>> ler_sms(db::Database& banco) {
  const ConsultaDoSms consulta = TRY(consulta_do_sms(banco));
  db::Statement st = TRY(banco.prepare(consulta.sql));
  std::vector<LinhaSms> linhas = TRY(ler_linhas(st, "as mensagens", consulta.colunas));

  std::vector<MensagemSms> out;
  out.reserve(linhas.size());
  for (LinhaSms& l : linhas) {
    if (!l.date || !l.endereco) continue;
    if (l.participantes > 1) continue;  // a group conversation
    if (l.endereco->find('@') != std::string::npos) continue;
    std::optional<std::string> texto = texto_de_mensagem(std::move(l.text));
    if (!texto && l.attributed_body) texto = texto_do_attributed_body(*l.attributed_body);
    if (!texto) continue;
    // Newer systems store nanoseconds since 2001, older ones seconds.
    double segundos = *l.date;
    if (segundos > 1'000'000'000'000.0) segundos /= 1'000'000'000.0;
    std::optional<std::string> linha;
    if (l.destination_caller_id) linha = texto_aparado(telefone_limpo(*l.destination_caller_id));
    if (linha && linha->find('@') != std::string::npos) linha.reset();

    MensagemSms m;
    m.guid = std::move(l.guid);
    m.telefone = telefone_limpo(*l.endereco);
    m.texto = std::move(*texto);
    m.em = ms_desde_1970(segundos);
    m.de_mim = l.is_from_me && *l.is_from_me == 1;
    m.linha = std::move(linha);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace zeva::celular
