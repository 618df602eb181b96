/*
 * Pages through the messages by row number: each query starts after the last Z_PK of the page
 * before, so no offset is counted. The public calls that take a udid first obtain the app's file
 * map, which leads to the chat database and turns paths stored in it into files of the backup.
 * Rows become messages one at a time, and a bad row costs only itself. Media and pictures go
 * through one capped file reader.
 */
#include "celular/paginas_do_whatsapp.hpp"
#include "celular/datas.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "celular/arquivos_do_telefone.hpp"
#include "celular/linhas.hpp"
#include "celular/log_celular.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"

namespace zeva::celular {

namespace {

// The readers below fetch these columns by position, from 0 (Z_PK) to 16 (mi.Z_PK), so a column
// added or moved here shifts their numbers. The LEFT JOINs keep messages that have no group member
// or no media.
constexpr std::string_view kSqlDaPagina =
    "SELECT m.Z_PK, m.ZSTANZAID, s.ZCONTACTJID, m.ZISFROMME, m.ZMESSAGEDATE, m.ZMESSAGETYPE, m.ZTEXT, gm.ZMEMBERJID,\n"
    "                        mi.ZMEDIALOCALPATH, mi.ZFILESIZE, mi.ZTITLE, mi.ZMOVIEDURATION, mi.ZLATITUDE, mi.ZLONGITUDE, mi.ZVCARDNAME,\n"
    "                        mi.ZVCARDSTRING, mi.Z_PK\n"
    "                   FROM ZWAMESSAGE m\n"
    "                   JOIN ZWACHATSESSION s ON s.Z_PK = m.ZCHATSESSION\n"
    "              LEFT JOIN ZWAGROUPMEMBER gm ON gm.Z_PK = m.ZGROUPMEMBER\n"
    "              LEFT JOIN ZWAMEDIAITEM mi ON mi.Z_PK = m.ZMEDIAITEM\n"
    "                  WHERE m.Z_PK > ?1 AND m.ZSTANZAID IS NOT NULL AND s.ZCONTACTJID IS NOT NULL\n"
    "               ORDER BY m.Z_PK LIMIT ?2";

// A cell of another type counts as absent here and in numero_ou_nada, whereas the *_opcional
// readers fail the row. Media cells use this lenient pair, so an odd one does not cost the
// message.
std::optional<int64_t> inteiro_ou_nada(const db::Statement& st, int i) {
  if (st.column_type(i) != db::ColumnType::Integer) return std::nullopt;
  auto v = st.integer(i);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}
std::optional<double> numero_ou_nada(const db::Statement& st, int i) {
  const auto t = st.column_type(i);
  if (t != db::ColumnType::Integer && t != db::ColumnType::Real) return std::nullopt;
  auto v = st.number(i);
  return v ? std::optional<double>(*v) : std::nullopt;
}

// NULL, or a value of the kind; any other stored type fails the row.
Result<std::optional<int64_t>> inteiro_opcional(const db::Statement& st, int i) {
  if (st.is_null(i)) return std::optional<int64_t>{};
  return std::optional<int64_t>(TRY(st.integer(i)));
}
Result<std::optional<double>> numero_opcional(const db::Statement& st, int i) {
  if (st.is_null(i)) return std::optional<double>{};
  return std::optional<double>(TRY(st.number(i)));
}

MidiaDaMensagem ler_midia(const db::Statement& st, const MapaDoApp& mapa) {
  MidiaDaMensagem m;
  m.caminho = texto_ou_nada(st, 8);
  if (m.caminho) {
    if (auto local = caminho_da_midia(mapa, *m.caminho)) {
      m.sha256 = sha256_do_arquivo(*local);
      std::error_code ec;
      const auto tamanho = std::filesystem::file_size(*local, ec);
      // Clamped before the cast, so that a size above INT64_MAX cannot turn negative.
      if (!ec) m.tamanho = static_cast<int64_t>(std::min<uintmax_t>(tamanho, INT64_MAX));
    }
  }
  m.original = inteiro_ou_nada(st, 9);
  m.titulo = texto_ou_nada(st, 10);
  m.duracao = numero_ou_nada(st, 11);
  m.latitude = numero_ou_nada(st, 12);
  m.longitude = numero_ou_nada(st, 13);
  m.vcard_nome = texto_ou_nada(st, 14);
  m.vcard = texto_ou_nada(st, 15);
  return m;
}

// The cells that a message must have in their kind: id and chat texts, ZISFROMME and ZMESSAGETYPE
// integers, ZMESSAGEDATE a number (each may be NULL but the first two).
Result<MensagemDoWhatsapp> ler_mensagem(const db::Statement& st, const MapaDoApp& mapa) {
  MensagemDoWhatsapp msg;
  msg.id = TRY(st.text(1));
  msg.chat = TRY(st.text(2));
  const auto de_mim = TRY(inteiro_opcional(st, 3));
  const auto data = TRY(numero_opcional(st, 4));
  const auto tipo = TRY(inteiro_opcional(st, 5));
  msg.de_mim = de_mim == 1;
  // Stored dates count seconds from 2001; the sum counts them from 1970. A NULL date becomes plain
  // 0.0, without the offset.
  msg.data = data ? *data + kSegundosAte2001 : 0.0;
  msg.tipo = tipo.value_or(-1);
  msg.texto = texto_ou_nada(st, 6);
  msg.autor = texto_ou_nada(st, 7);
  // Column 16 is the media row's own key, NULL only when the LEFT JOIN found no such row. The
  // other media columns may be NULL in a row that exists.
  if (!st.is_null(16)) msg.midia = ler_midia(st, mapa);
  return msg;
}

// The size from fstat is only a first guess; the end of the file is where read returns 0. The
// descriptor stays the caller's to close.
Result<std::vector<uint8_t>> ler_fd_inteiro(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(os_error_text(errno));
  const uint64_t tamanho = static_cast<uint64_t>(std::max<off_t>(info.st_size, 0));
  if (tamanho > MAIOR_ARQUIVO_PARA_A_PAGINA) return fail(texto_arquivo_grande_demais(tamanho));
  std::vector<uint8_t> bytes(static_cast<size_t>(tamanho));
  size_t lido = 0;
  for (;;) {
    // The buffer must grow before the read: a read of 0 bytes returns 0 and would pass for the end
    // of the file. For a 100-byte file the first read fills the buffer, it grows to 65636, the
    // next read returns 0 and the last resize cuts it back to 100.
    if (lido == bytes.size()) {
      // The file may have grown since fstat: keep reading, still under the cap.
      if (bytes.size() >= MAIOR_ARQUIVO_PARA_A_PAGINA + 1) break;
      // The one byte beyond the cap tells a file of exactly the cap, which is accepted, from a
      // longer one, which is refused after the loop.
      bytes.resize(std::min<size_t>(bytes.size() + 65536, MAIOR_ARQUIVO_PARA_A_PAGINA + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + lido, bytes.size() - lido);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    lido += static_cast<size_t>(n);
  }
  if (lido > MAIOR_ARQUIVO_PARA_A_PAGINA) return fail(texto_arquivo_grande_demais(lido));
  bytes.resize(lido);
  return bytes;
}

}  // namespace

// A limit of 0 would fetch no rows and give no `proximo`, which reads as the end of the messages.
uint32_t limite_efetivo(uint32_t limite) {
  if (limite == 0) return 1;
  return std::min(limite, TAMANHO_MAXIMO_DA_PAGINA);
}

// `limite` is used as given, both as the LIMIT and in the full-page test, so the caller passes it
// through limite_efetivo first.
Result<PaginaDeMensagens> pagina_de_mensagens(db::Database& chat, const MapaDoApp& mapa, int64_t depois_de,
                                              uint32_t limite) {
  db::Statement st = TRY(chat.prepare(kSqlDaPagina));
  TRY_VOID(st.bind_int(1, depois_de));
  TRY_VOID(st.bind_int(2, static_cast<int64_t>(limite)));
  PaginaDeMensagens pagina;
  std::optional<int64_t> ultimo;
  uint64_t linhas = 0, recusadas = 0;
  for (;;) {
    // A failing step discards the page and returns the error, unlike a row that cannot be read.
    const bool tem = TRY(st.step());
    if (!tem) break;
    ++linhas;
    // The row number is the cursor: an INTEGER PRIMARY KEY always holds one, and a row without it
    // cannot be paged past, so it is only left out.
    if (auto pk = inteiro_ou_nada(st, 0)) {
      // Set before the message is read, so that the cursor also moves past a refused row.
      ultimo = *pk;
    } else {
      ++recusadas;
      continue;
    }
    auto msg = ler_mensagem(st, mapa);
    if (!msg) {
      ++recusadas;
      logf(Level::Warn, LOG_CELULAR, "[celular] a mensagem {} do WhatsApp ficou fora: {}", *ultimo, msg.error());
      continue;
    }
    pagina.linhas.push_back(std::move(msg).value());
  }
  if (recusadas > 0) avisar_linhas_recusadas("as mensagens do WhatsApp", recusadas, pagina.linhas.size());
  // Counts the rows fetched, not the messages kept: with a limit of 50, 50 rows of which 3 were
  // refused give 47 messages and still a `proximo`, while 49 rows end the paging. When the last
  // page is exactly full, one more request returns an empty page without `proximo`.
  if (linhas == limite) pagina.proximo = ultimo;
  return pagina;
}

Result<PaginaDeMensagens> pagina_do_whatsapp(const AppPaths& paths, std::string_view udid, std::string_view qual,
                                             int64_t depois_de, uint32_t limite) {
  const MapaDoApp mapa = TRY(mapa_do_app_whatsapp(paths, udid, qual));
  db::Database chat = TRY(abrir_chat_storage(mapa));
  return pagina_de_mensagens(chat, mapa, depois_de, limite);
}

Result<std::vector<uint8_t>> ler_arquivo_para_a_pagina(const std::filesystem::path& arquivo) {
  // O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link; links
  // in the folders above it are still followed.
  UniqueFd fd(::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(os_error_text(errno));
  return ler_fd_inteiro(fd.get());
}

Result<std::vector<uint8_t>> midia_do_whatsapp(const AppPaths& paths, std::string_view udid, std::string_view qual,
                                               std::string_view id) {
  const MapaDoApp mapa = TRY(mapa_do_app_whatsapp(paths, udid, qual));
  db::Database chat = TRY(abrir_chat_storage(mapa));
  std::optional<std::string> caminho;
  // A statement that fails to prepare, bind or step leaves `caminho` empty, and so gives the same
  // answer as a message without media.
  if (auto st = chat.prepare(
          "SELECT mi.ZMEDIALOCALPATH FROM ZWAMESSAGE m JOIN ZWAMEDIAITEM mi ON mi.Z_PK = m.ZMEDIAITEM WHERE "
          "m.ZSTANZAID = ?1 LIMIT 1")) {
    if (st->bind_text(1, id)) {
      auto tem = st->step();
      if (tem && *tem) caminho = texto_ou_nada(*st, 0);
    }
  }
  if (!caminho) return fail(std::string(TEXTO_MENSAGEM_SEM_MIDIA));
  const auto local = caminho_da_midia(mapa, *caminho);
  if (!local) return fail(std::string(TEXTO_ARQUIVO_FORA_DO_APARELHO));
  return ler_arquivo_para_a_pagina(*local);
}

Result<std::vector<uint8_t>> foto_do_whatsapp(const AppPaths& paths, std::string_view udid, std::string_view qual,
                                              std::string_view caminho) {
  // No database is opened here: the path comes from the caller, and the map alone leads to the
  // file.
  const MapaDoApp mapa = TRY(mapa_do_app_whatsapp(paths, udid, qual));
  const auto local = caminho_da_miniatura(mapa, caminho);
  if (!local) return fail(std::string(TEXTO_FOTO_FORA_DO_APARELHO));
  return ler_arquivo_para_a_pagina(*local);
}

}  // namespace zeva::celular
