#include "celular/sms.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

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
  std::optional<int64_t> rowid;
  int64_t participantes = 1;
};

// The columns in SELECT order, for the probed message table and whether the conversation joins are
// usable. With the joins, the message's row number lets ConversasDasMensagens supply, beside the
// handle's own address, the conversation's first participant and the participant count; without
// them a message counts as one-to-one and has only its handle's address.
auto colunas_do_sms(const ConjuntoDeColunas& message, bool juncoes) {
  return ColunasDaLinha{
      coluna("m.guid", &LinhaSms::guid),
      coluna_opcional(message, "m", "text", &LinhaSms::text),
      coluna_opcional(message, "m", "attributedBody", &LinhaSms::attributed_body),
      coluna("m.date", &LinhaSms::date),
      coluna("m.is_from_me", &LinhaSms::is_from_me),
      coluna("h.id", &LinhaSms::endereco),
      coluna_opcional(message, "m", "destination_caller_id", &LinhaSms::destination_caller_id),
      coluna(juncoes ? "m.ROWID" : "NULL", &LinhaSms::rowid),
  };
}

struct ConsultaDoSms {
  decltype(colunas_do_sms({}, false)) colunas;
  std::string sql;
  bool juncoes = false;
};

Result<ConsultaDoSms> consulta_do_sms(db::Database& banco) {
  const ConjuntoDeColunas message = colunas_da_tabela(banco, "message");
  const ConjuntoDeColunas handle = colunas_da_tabela(banco, "handle");
  if (!message.contains("guid") || !handle.contains("id")) return fail(std::string(TEXTO_FORMATO_SMS));
  bool juncoes = colunas_da_tabela(banco, "chat_message_join").contains("message_id");
  if (juncoes) juncoes = colunas_da_tabela(banco, "chat_handle_join").contains("handle_id");
  ConsultaDoSms c{colunas_do_sms(message, juncoes), {}, juncoes};
  // In row-number order, which the walk over chat_message_join beside it relies on.
  c.sql = fmt::format(
      "SELECT {}\n"
      "           FROM message m LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
      "          WHERE coalesce({}, 0) = 0 AND coalesce({}, 0) = 0{}",
      c.colunas.lista(), coluna_ou_null(message, "m", "associated_message_type"),
      coluna_ou_null(message, "m", "item_type"), juncoes ? " ORDER BY m.ROWID" : "");
  return c;
}

// A message's conversations and their participants, read from the join tables in one pass each, so
// that the reading stays linear in the messages whether or not chat_message_join has its message_id
// index. The rules are those of the phone's schema: a message's conversations come in
// chat_message_join's row order; the first of them decides the participant count (a message whose
// first row names no conversation has none); the address of a message without a handle of its own is
// the participant of lowest handle number, whose handle exists, of the first of its conversations
// that has one. Keys that are not integers match nothing.
class ConversasDasMensagens {
 public:
  static Result<ConversasDasMensagens> abrir(db::Database& banco) {
    ConversasDasMensagens c;
    TRY_VOID(c.ler_participantes(banco));
    c.juncoes_ = TRY(banco.prepare("SELECT message_id, chat_id FROM chat_message_join ORDER BY message_id, rowid"));
    return c;
  }

  // Fills the row's participant count and, when it has no address of its own, the address from its
  // conversations. Row numbers must come in ascending order. A failing step of the join walk is an
  // error (the walk cannot go on); an address that is not text refuses the row (`recusada`).
  Result<void> completar(LinhaSms& linha, bool& recusada) {
    recusada = false;
    const int64_t rowid = linha.rowid.value_or(INT64_MIN);
    TRY_VOID(ir_ate(rowid));
    const Conversa* primeira = conversas_.empty() ? nullptr : conversa(conversas_.front());
    linha.participantes = primeira ? primeira->participantes : 0;
    if (linha.endereco) return {};
    for (const auto& chat : conversas_) {
      const Conversa* c = conversa(chat);
      if (c == nullptr || !c->tem_participante) continue;
      if (c->endereco_ilegivel) recusada = true;
      linha.endereco = c->endereco;
      break;
    }
    return {};
  }

 private:
  struct Conversa {
    int64_t chat = 0;
    int64_t participantes = 0;
    bool tem_participante = false;  // a participant whose handle exists
    std::optional<std::string> endereco;  // that participant's address
    bool endereco_ilegivel = false;       // stored, but not as text
  };

  static std::optional<int64_t> chave(const db::Statement& st, int i) {
    if (st.column_type(i) != db::ColumnType::Integer) return std::nullopt;
    auto v = st.integer(i);
    return v ? std::optional<int64_t>(*v) : std::nullopt;
  }

  // Every conversation's participants, in conversation then handle order (the order of
  // chat_handle_join's unique key).
  Result<void> ler_participantes(db::Database& banco) {
    db::Statement st = TRY(banco.prepare(
        "SELECT chj.chat_id, h.ROWID IS NOT NULL, h.id FROM chat_handle_join chj\n"
        "           LEFT JOIN handle h ON h.ROWID = chj.handle_id ORDER BY chj.chat_id, chj.handle_id"));
    for (;;) {
      if (!TRY(st.step())) return {};
      const auto chat = chave(st, 0);
      if (!chat) continue;
      if (participantes_.empty() || participantes_.back().chat != *chat) {
        participantes_.emplace_back();
        participantes_.back().chat = *chat;
      }
      Conversa& c = participantes_.back();
      ++c.participantes;
      if (c.tem_participante || st.integer(1).value_or(0) == 0) continue;
      c.tem_participante = true;
      if (st.is_null(2)) continue;
      auto endereco = st.text(2);
      if (endereco) c.endereco = std::move(endereco).value();
      else c.endereco_ilegivel = true;
    }
  }

  const Conversa* conversa(std::optional<int64_t> chat) const {
    if (!chat) return nullptr;
    auto it = std::lower_bound(participantes_.begin(), participantes_.end(), *chat,
                               [](const Conversa& c, int64_t k) { return c.chat < k; });
    return it != participantes_.end() && it->chat == *chat ? &*it : nullptr;
  }

  // Moves the walk over chat_message_join to the rows of message `rowid`, collecting their
  // conversations.
  Result<void> ir_ate(int64_t rowid) {
    conversas_.clear();
    for (;;) {
      if (!atual_) {
        if (acabou_) return {};
        if (!TRY(juncoes_.step())) {
          acabou_ = true;
          return {};
        }
        const db::ColumnType tipo = juncoes_.column_type(0);
        // Keys sort NULL first, then numbers, then texts and blobs: past the numbers nothing more
        // can match a row number.
        if (tipo == db::ColumnType::Text || tipo == db::ColumnType::Blob) {
          acabou_ = true;
          return {};
        }
        if (tipo != db::ColumnType::Integer) continue;
        atual_ = Juncao{*chave(juncoes_, 0), chave(juncoes_, 1)};
      }
      if (atual_->mensagem > rowid) return {};
      if (atual_->mensagem == rowid) conversas_.push_back(atual_->chat);
      atual_.reset();
    }
  }

  struct Juncao {
    int64_t mensagem = 0;
    std::optional<int64_t> chat;
  };

  std::vector<Conversa> participantes_;  // by conversation number
  db::Statement juncoes_;
  std::optional<Juncao> atual_;
  bool acabou_ = false;
  std::vector<std::optional<int64_t>> conversas_;  // of the current message, in row order
};

// The page's record of a row, or nothing when the row is not a one-to-one text message.
std::optional<MensagemSms> mensagem_de(LinhaSms& l) {
  if (!l.date || !l.endereco) return std::nullopt;
  if (l.participantes > 1) return std::nullopt;  // a group conversation
  if (l.endereco->find('@') != std::string::npos) return std::nullopt;
  std::optional<std::string> texto = texto_de_mensagem(std::move(l.text));
  if (!texto && l.attributed_body) texto = texto_do_attributed_body(*l.attributed_body);
  if (!texto) return std::nullopt;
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
  return m;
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

namespace {

// The reading of both forms; `antes_das_linhas` runs once the statements are ready, before the first
// row is stepped.
Result<void> ler_mensagens(db::Database& banco, const ParaCadaRegistro<MensagemSms>& cada,
                           const std::function<void()>& antes_das_linhas) {
  ConsultaDoSms consulta = TRY(consulta_do_sms(banco));
  std::optional<ConversasDasMensagens> conversas;
  if (consulta.juncoes) conversas.emplace(TRY(ConversasDasMensagens::abrir(banco)));
  db::Statement st = TRY(banco.prepare(consulta.sql));
  if (antes_das_linhas) antes_das_linhas();

  // Each row becomes its record at once (or nothing), handed over at once. A row that cannot be read
  // is refused and counted, a failing step counts as one refusal and ends the reading.
  uint64_t lidas = 0, recusadas = 0;
  for (;;) {
    auto passo = st.step();
    if (!passo) {
      ++recusadas;
      break;
    }
    if (!*passo) break;
    auto linha = consulta.colunas(Linha(st));
    if (!linha) {
      ++recusadas;
      continue;
    }
    if (conversas) {
      bool recusada = false;
      if (!conversas->completar(*linha, recusada)) {
        ++recusadas;
        break;
      }
      if (recusada) {
        ++recusadas;
        continue;
      }
    }
    ++lidas;
    if (auto m = mensagem_de(*linha)) cada(std::move(*m));
  }
  if (recusadas > 0) {
    if (lidas == 0) return fail(texto_de_linhas_recusadas("as mensagens", recusadas));
    avisar_linhas_recusadas("as mensagens", recusadas, lidas);
  }
  return {};
}

}  // namespace

Result<void> ler_sms(db::Database& banco, const ParaCadaRegistro<MensagemSms>& cada) {
  return ler_mensagens(banco, cada, nullptr);
}

Result<std::vector<MensagemSms>> ler_sms(db::Database& banco) {
  // Room for every message at once: growing by doubling would move the records already read and
  // touch twice the memory. What the filters leave unused is given back at the end.
  std::vector<MensagemSms> out;
  const auto reservar = [&] {
    if (auto n = banco.query_int("SELECT count(*) FROM message"); n && *n > 0)
      out.reserve(static_cast<size_t>(std::min<int64_t>(*n, 50'000'000)));
  };
  TRY_VOID(ler_mensagens(banco, [&](MensagemSms&& m) { out.push_back(std::move(m)); }, reservar));
  if (out.capacity() > 2 * out.size()) out.shrink_to_fit();
  return out;
}

}  // namespace zeva::celular
