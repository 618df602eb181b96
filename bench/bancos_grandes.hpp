// Phone databases the size of a heavy phone, for the benchmarks of the readers and of the commands
// that answer with them. Each is made once per run in the run's private temporary folder, which is
// removed when the run ends.
#pragma once

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "peers/phone_db/bancos_do_celular.hpp"

namespace zeva::bench {

// The run's folder; its destructor, at the program's exit, takes the databases away.
struct PastaDaExecucao {
  std::filesystem::path caminho;
  PastaDaExecucao() {
    auto d = make_private_dir(std::filesystem::temp_directory_path(), "zeva-bench-leitores-");
    if (!d) {
      std::fprintf(stderr, "no private folder for the databases: %s\n", d.error().c_str());
      std::abort();
    }
    caminho = *d;
  }
  ~PastaDaExecucao() {
    std::error_code ec;
    std::filesystem::remove_all(caminho, ec);
  }
};

inline const std::filesystem::path& pasta() {
  static const PastaDaExecucao p;
  return p.caminho;
}

inline size_t heap_em_uso() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// sms.db with `n` messages spread over 500 one-to-one conversations and 50 group conversations;
// `com_indice` keeps the message_id index of chat_message_join that the phone's schema has.
inline std::filesystem::path sms_db(int n, bool com_indice) {
  const std::filesystem::path arquivo = pasta() / fmt::format("sms-{}-{}.db", n, com_indice);
  if (std::filesystem::exists(arquivo)) return arquivo;
  db::Database b = fixture::criar_sms(arquivo);
  (void)b.execute("BEGIN");
  for (int h = 1; h <= 600; ++h) fixture::inserir(b, "handle", {{"id", fmt::format("+55119{:08}", h)}, {"service", "SMS"}});
  for (int c = 1; c <= 550; ++c) {
    fixture::inserir(b, "chat", {{"guid", fmt::format("chat{}", c)}});
    fixture::inserir(b, "chat_handle_join", {{"chat_id", c}, {"handle_id", c}});
    if (c > 500) fixture::inserir(b, "chat_handle_join", {{"chat_id", c}, {"handle_id", c - 500}});
  }
  auto st = b.prepare("INSERT INTO message (guid, text, handle_id, date, is_from_me) VALUES (?1, ?2, ?3, ?4, ?5)").value();
  auto cmj = b.prepare("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?1, ?2)").value();
  for (int i = 1; i <= n; ++i) {
    const int chat = 1 + (i % 550);
    (void)st.bind_text(1, fmt::format("guid-{}", i));
    (void)st.bind_text(2, fmt::format("mensagem número {} com algum texto", i));
    (void)st.bind_int(3, chat > 500 ? 0 : chat);
    (void)st.bind_int(4, int64_t{600000000000000000} + i);
    (void)st.bind_int(5, i % 2);
    (void)st.step();
    (void)st.reset();
    (void)cmj.bind_int(1, chat);
    (void)cmj.bind_int(2, i);
    (void)cmj.step();
    (void)cmj.reset();
  }
  if (!com_indice) (void)b.execute("DROP INDEX chat_message_join_idx_message_id_only");
  (void)b.execute("COMMIT");
  return arquivo;
}

// AddressBook.sqlitedb with `n` people, two phones and two e-mails each; `com_indice` keeps the
// record_id index of ABMultiValue.
inline std::filesystem::path contatos_db(int n, bool com_indice) {
  const std::filesystem::path arquivo = pasta() / fmt::format("ab-{}-{}.db", n, com_indice);
  if (std::filesystem::exists(arquivo)) return arquivo;
  db::Database b = fixture::criar_contatos(arquivo);
  (void)b.execute("BEGIN");
  auto p = b.prepare("INSERT INTO ABPerson (ROWID, First, Last, Organization, Birthday, JobTitle) VALUES (?1, ?2, ?3, ?4, ?5, ?6)").value();
  auto v = b.prepare("INSERT INTO ABMultiValue (record_id, property, value) VALUES (?1, ?2, ?3)").value();
  for (int i = 1; i <= n; ++i) {
    (void)p.bind_int(1, i);
    (void)p.bind_text(2, fmt::format("Pessoa{}", i));
    (void)p.bind_text(3, "Souza");
    (void)p.bind_text(4, "Empresa");
    (void)p.bind_text(5, "123456.0");
    (void)p.bind_text(6, "Gerente");
    (void)p.step();
    (void)p.reset();
    const std::pair<int, std::string> valores[] = {{3, fmt::format("+55 11 9{:04}-{:04}", i % 10000, i / 10000)},
                                                   {3, fmt::format("11 3{:03}-{:04}", i % 1000, i % 10000)},
                                                   {4, fmt::format("p{}@x.com", i)},
                                                   {4, fmt::format("q{}@y.com", i)}};
    for (const auto& [prop, val] : valores) {
      (void)v.bind_int(1, i);
      (void)v.bind_int(2, prop);
      (void)v.bind_text(3, val);
      (void)v.step();
      (void)v.reset();
    }
  }
  if (!com_indice) (void)b.execute("DROP INDEX ABMultiValueRecord");
  (void)b.execute("COMMIT");
  return arquivo;
}

// NoteStore.sqlite with `n` notes of about 1 KiB of text each, every one naming a phone and an
// e-mail, their bodies compressed as the Notes app stores them.
inline std::filesystem::path notas_db(int n) {
  const std::filesystem::path arquivo = pasta() / fmt::format("notas-{}.db", n);
  if (std::filesystem::exists(arquivo)) return arquivo;
  db::Database b = fixture::criar_notas(arquivo);
  (void)b.execute("BEGIN");
  auto o = b.prepare("INSERT INTO ZICCLOUDSYNCINGOBJECT (Z_PK, ZIDENTIFIER, ZMODIFICATIONDATE1, ZTITLE1) "
                     "VALUES (?1, ?2, ?3, ?4)").value();
  auto d = b.prepare("INSERT INTO ZICNOTEDATA (ZNOTE, ZDATA) VALUES (?1, ?2)").value();
  std::string corpo;
  for (int i = 1; i <= n; ++i) {
    corpo = fmt::format("Reunião {} com Ana (11) 9{:04}-{:04} sobre o contrato; mandar para ana{}@empresa.com.br\n", i,
                        i % 10000, i / 10000, i);
    while (corpo.size() < 1024) corpo += "Itens da pauta: preço, prazo, entrega \"urgente\" e\tpagamento à vista.\n";
    (void)o.bind_int(1, i);
    (void)o.bind_text(2, fmt::format("NOTA-{}", i));
    (void)o.bind_real(3, 700000000.0 + i);
    (void)o.bind_text(4, fmt::format("Reunião {}", i));
    (void)o.step();
    (void)o.reset();
    (void)d.bind_int(1, i);
    (void)d.bind_blob(2, fixture::corpo_de_nota(corpo));
    (void)d.step();
    (void)d.reset();
  }
  (void)b.execute("COMMIT");
  return arquivo;
}

}  // namespace zeva::bench
